# The warnings every target of ours is built with: qxr_warnings, an INTERFACE
# library that the top directory links into each target it and its folders
# add (link_libraries), so that a new target cannot be left out. Imported
# libraries are not ours and get none. QXR_WERROR makes the warnings errors;
# `make test` turns it on, so that a warning fails the tests while a build
# with another compiler still builds.
option(QXR_WERROR "Treat compiler warnings as errors" OFF)
add_library(qxr_warnings INTERFACE)
target_compile_options(qxr_warnings INTERFACE -Wall -Wextra -Wshadow
                       $<$<BOOL:${QXR_WERROR}>:-Werror>)
