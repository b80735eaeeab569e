# The robustness suite: the program as a child process on damaged and hostile
# histories, unwritable outputs, odd card files and long runs, with the shared
# record-file helpers and run fixture.
nephrun_test_program(robust run_support)
if(TARGET test_robust)
  add_dependencies(test_robust nephrun)
  if(TARGET nephrun-sample)
    add_dependencies(test_robust nephrun-sample)
  endif()
endif()
