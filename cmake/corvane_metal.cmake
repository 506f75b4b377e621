# The GPU backend module: the shader pieces embedded as text, the kernel translation unit that
# compiles them as C++ for the emulated device, and on Apple the Metal device and an offline
# compile of the shader text, so that a shader error fails the build.

# The pieces in joining order.
set(CORVANE_SHADER_PIECES common hashmap localmap planes radix downsample multiresolution)
set(shader_dir ${PROJECT_SOURCE_DIR}/src/corvane_metal/shaders)

foreach(piece IN LISTS CORVANE_SHADER_PIECES)
  corvane_embed_text(corvane_metal ${shader_dir}/${piece}.metal corvane::metal ${piece}_shader_text)
endforeach()

# The shader text reads <metal_stdlib> from the stand-ins; kept from contraction like all code.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/corvane_metal/emulation/emulated_kernels.cpp
  PROPERTIES INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/src/corvane_metal/emulation/msl
             COMPILE_OPTIONS -ffp-contract=off)

if(APPLE)
  enable_language(OBJCXX)
  target_sources(corvane_metal PRIVATE ${PROJECT_SOURCE_DIR}/src/corvane_metal/metal_device.mm)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/corvane_metal/metal_device.mm
    PROPERTIES COMPILE_OPTIONS -fobjc-arc)
  target_link_libraries(corvane_metal PUBLIC "-framework Metal" "-framework Foundation")

  execute_process(COMMAND xcrun -sdk macosx -f metal OUTPUT_VARIABLE metal_compiler
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE metal_missing ERROR_QUIET)
  if(metal_missing)
    message(WARNING "No Metal compiler (xcrun -sdk macosx metal): the shader text is checked only when it is "
                    "compiled at run time. Install Xcode's Metal toolchain to check it in the build.")
  else()
    set(joined ${CMAKE_BINARY_DIR}/generated/corvane_shaders.metal)
    set(air ${CMAKE_BINARY_DIR}/generated/corvane_shaders.air)
    set(inputs "")
    foreach(piece IN LISTS CORVANE_SHADER_PIECES)
      list(APPEND inputs ${shader_dir}/${piece}.metal)
    endforeach()
    string(REPLACE ";" "|" inputs_arg "${inputs}")
    add_custom_command(OUTPUT ${air}
      COMMAND ${CMAKE_COMMAND} -DINPUTS=${inputs_arg} -DOUTPUT=${joined}
              -P ${PROJECT_SOURCE_DIR}/cmake/join_text.cmake
      COMMAND ${metal_compiler} -c ${joined} -o ${air}
      DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/join_text.cmake
      COMMENT "Compiling the Metal shader text"
      VERBATIM)
    add_custom_target(corvane_metal_shaders ALL DEPENDS ${air})
    add_dependencies(corvane_metal corvane_metal_shaders)
  endif()
endif()
