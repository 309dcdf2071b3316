# Frame-hook modules: a complete one, and variants each with one part missing or failing.
function(add_framehook_module name)
  add_library(${name} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/framehook_module.c)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Src ${FFMPEG_HEADERS_INCLUDE_DIRS})
  target_compile_definitions(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/hooks)
endfunction()

add_framehook_module(hook_full)
add_framehook_module(hook_norelease HOOK_NO_RELEASE)
add_framehook_module(hook_noconfigure HOOK_NO_CONFIGURE)
add_framehook_module(hook_noprocess HOOK_NO_PROCESS)
add_framehook_module(hook_failconfigure HOOK_FAIL_CONFIGURE)
list(APPEND TEST_MODULE_TARGETS
  hook_full hook_norelease hook_noconfigure hook_noprocess hook_failconfigure)
