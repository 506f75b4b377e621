# The GPU backend module: the shader pieces embedded as text, the kernel translation unit that
# compiles them as C++ for the emulated device, and on Apple the Metal device and an offline
# compile of the shader text, so that a shader error fails the build.

# The pieces written so far, in joining order.
set(CORVANE_SHADER_PIECES common hashmap radix)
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

  set(joined ${CMAKE_BINARY_DIR}/generated/corvane_shaders.metal)
  set(inputs "")
  foreach(piece IN LISTS CORVANE_SHADER_PIECES)
    list(APPEND inputs ${shader_dir}/${piece}.metal)
  endforeach()
  string(REPLACE ";" "|" inputs_arg "${inputs}")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/corvane_shaders.air
    COMMAND ${CMAKE_COMMAND} -DINPUTS=${inputs_arg} -DOUTPUT=${joined}
            -P ${PROJECT_SOURCE_DIR}/cmake/join_text.cmake
    COMMAND xcrun -sdk macosx metal -c ${joined} -o ${CMAKE_BINARY_DIR}/generated/corvane_shaders.air
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/join_text.cmake
    COMMENT "Compiling the Metal shader text"
    VERBATIM)
  add_custom_target(corvane_metal_shaders ALL DEPENDS ${CMAKE_BINARY_DIR}/generated/corvane_shaders.air)
  add_dependencies(corvane_metal corvane_metal_shaders)
endif()
