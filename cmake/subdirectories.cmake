# corlune_add_child_directories(<dir>): adds every folder directly below <dir>
# that has a CMakeLists.txt, in name order, so a new test or benchmark area
# needs no edit here.
function(corlune_add_child_directories dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
