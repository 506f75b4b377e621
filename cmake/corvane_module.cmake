# corvane_module(<name> DIR <dir under src/> DEPS <targets...>)
# Defines corvane_<name> (alias corvane::<name>) from every .cpp in src/<dir> and its subfolders.
# A module with no sources yet is an interface library holding its headers; a module folder
# that does not exist is a configuration error.
function(corvane_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${M_DIR})
    message(FATAL_ERROR "corvane_module(${name}): folder src/${M_DIR} does not exist")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${M_DIR}/*.cpp)
  set(target corvane_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  add_library(corvane::${name} ALIAS ${target})
endfunction()

# corvane_embed_text(<target> <input file> <namespace> <function>)
# Compiles the input file's text into <target> as `std::string_view <namespace>::<function>()`,
# regenerated whenever the file changes.
function(corvane_embed_text target input namespace function)
  get_filename_component(stem ${input} NAME_WE)
  set(output ${CMAKE_BINARY_DIR}/generated/${stem}_text.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${stem}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
