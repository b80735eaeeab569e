# Test-only driver: binds units through jclpnt like the program does, with
# environment variables selecting other unit lists and steps after it.
add_executable(jobctl_driver ${CMAKE_CURRENT_SOURCE_DIR}/jobctl/jobctl_driver.cc)
target_link_libraries(jobctl_driver PRIVATE jobctl)
if(TARGET test_jobctl)
  add_dependencies(test_jobctl jobctl_driver)
endif()
