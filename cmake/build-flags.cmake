# Compile and link options for the size of the program.
#
# The program is glue around the toolkit: apart from the self-updater's
# package handling and the access gate, none of our code is hot, so builds
# other than Debug optimise for size and keep -O2 only where
# corlune_keep_speed() says so.
#
# gmodule's link flags (pulled in by GTK and WebKit) export every symbol of
# the executable. Hidden visibility keeps our own symbols out of the dynamic
# symbol table, which also lets --gc-sections drop the functions and data that
# nothing uses.
add_compile_options(
  -ffunction-sections -fdata-sections -fvisibility=hidden
  "$<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>"
  "$<$<NOT:$<CONFIG:Debug>>:-Os>")
add_link_options("$<$<NOT:$<CONFIG:Debug>>:LINKER:--gc-sections>")

# corlune_keep_speed(<target>...): -O2 for these libraries in builds other
# than Debug.
function(corlune_keep_speed)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O2>")
  endforeach()
endfunction()
