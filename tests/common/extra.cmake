# The folders the tools are given: the states a folder is found in, and the
# scripts and programs that write into one as child processes.
nephrun_test_program(common owned_folder)
if(TARGET test_common AND TARGET nephrun-bench)
  add_dependencies(test_common nephrun-bench)
  target_compile_definitions(test_common PRIVATE NEPHRUN_HAVE_BENCH=1)
endif()
if(TARGET test_common)
  target_link_libraries(test_common PRIVATE file_set history)
  add_dependencies(test_common nephrun-folder nephrun-sample)
endif()
