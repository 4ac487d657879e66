# corlune_embed_texts(<target>
#     HEADER <include path, e.g. corlune/page_scripts.hpp>
#     NAMESPACE <C++ namespace>
#     ENTRIES <CONSTANT_NAME>=<file> ...)
#
# Makes a static library whose header declares one `std::string_view` constant
# per entry, holding the file's exact text. The files are read at build time,
# so the program carries exactly the bytes that the tests read.
set(CORLUNE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_texts.cmake")

function(corlune_embed_texts target)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE" "ENTRIES" ${ARGN})
  set(out_dir "${CMAKE_BINARY_DIR}/generated/embed/${target}")
  set(hpp "${out_dir}/include/${E_HEADER}")
  set(cpp "${out_dir}/${target}.cpp")
  set(files "")
  foreach(entry IN LISTS E_ENTRIES)
    string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$" _ok "${entry}")
    if(NOT _ok)
      message(FATAL_ERROR "corlune_embed_texts: bad entry '${entry}'")
    endif()
    list(APPEND files "${CMAKE_MATCH_2}")
  endforeach()
  string(REPLACE ";" "|" entries_arg "${E_ENTRIES}")
  add_custom_command(
    OUTPUT "${hpp}" "${cpp}"
    COMMAND "${CMAKE_COMMAND}"
            "-DHPP=${hpp}" "-DCPP=${cpp}" "-DHEADER=${E_HEADER}"
            "-DNAMESPACE=${E_NAMESPACE}" "-DENTRIES=${entries_arg}"
            -P "${CORLUNE_EMBED_SCRIPT}"
    DEPENDS ${files} "${CORLUNE_EMBED_SCRIPT}"
    COMMENT "Embedding texts for ${target}"
    VERBATIM)
  add_library(${target} STATIC "${cpp}" "${hpp}")
  target_include_directories(${target} PUBLIC "${out_dir}/include")
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()
