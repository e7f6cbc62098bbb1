# The program that the crash-handler tests start and let crash.
if(KLY_BUILD_TESTS AND TARGET crash_handler_win_test)
  add_executable(kly_crash_child ${CMAKE_CURRENT_LIST_DIR}/kly_crash_child.cpp)
  target_link_libraries(kly_crash_child PRIVATE KlyCommon)
  target_compile_options(kly_crash_child PRIVATE ${KLY_WARNING_FLAGS})
  add_dependencies(crash_handler_win_test kly_crash_child)
endif()
