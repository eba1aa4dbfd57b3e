cmake_minimum_required(VERSION 3.20)
# Configures the fixture once per case and checks that each breach of the
# layers is refused with its message, and that the clean tree configures.
# cmake -DFIXTURE=dir -DWORK=dir -DLAYERS=MossetLayers.cmake -P check_layers.cmake
set(cases
  "clean|"
  "link_frontend|front end a links front end b"
  "library_links_frontend|library base links front end b"
  "include_frontend|front end a: frontends/a/include_frontend.cpp includes \"../b/b.h\""
  "include_module|front end a: frontends/a/include_module.cpp includes \"../../src/internal.h\""
  "runtime_src_on_path|front end a has .*/runtime/src on its include path"
  "private_of_linked|front end c: frontends/c/private_of_linked.cpp includes \"../b/b.h\""
  "links_testing|front end a links runtime_testing, which only tests may link"
  "header_only|front end h: frontends/h/h.h includes \"../../lib/base/src/detail.h\""
)
set(failures "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 case)
  list(LENGTH parts n)
  set(expected "")
  if(n GREATER 1)
    list(GET parts 1 expected)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${WORK} -G Ninja -DCASE=${case}
      -DMOSSET_LAYERS_MODULE=${LAYERS}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages; compare on one line.
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failures "\n${case}: refused a clean tree: ${err}")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "\n${case}: configured, expected a refusal")
  elseif(NOT text MATCHES "${expected}")
    string(APPEND failures "\n${case}: refused, but not with \"${expected}\": ${err}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "layer checks:${failures}")
endif()
