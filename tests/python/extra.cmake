# The Python package's pytest suite (Debian's /usr/bin/python3 and
# python3-pytest), run from the build tree's package. It passes only on
# pytest's own closing line reporting passed tests and nothing else: a
# failure, an error, a skipped test or a run that collected no test (exit
# status 5) all fail it.
if(TARGET _nephrun)
  set(python_test_env PYTHONPATH=${NEPHRUN_PYTHON_DIR} NEPHRUN_BUILD_DIR=${CMAKE_BINARY_DIR})
  if(NEPHRUN_SANITIZE)
    # A sanitized extension needs the sanitizers' runtimes loaded first into
    # the interpreter, which is not built with them.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                    OUTPUT_VARIABLE ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND python_test_env "LD_PRELOAD=${asan_runtime} ${ubsan_runtime}")
  endif()
  add_test(NAME python_pytest
           COMMAND ${CMAKE_COMMAND} -E env ${python_test_env}
                   /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/python
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(python_pytest PROPERTIES
    PASS_REGULAR_EXPRESSION "(^|\n)[0-9]+ passed(, [0-9]+ warnings?)? in [0-9.]+s"
    TIMEOUT 600)
endif()

# nephrun.diagnose on Dask workers started by srun on a single-node Slurm
# cluster the test starts itself; its daemons are started once more by the
# chunk driver's Slurm suite, so, as that one, in the release build only and
# alone.
if(TARGET _nc2rec AND NOT NEPHRUN_SANITIZE)
  add_test(NAME python_dask_slurm
           COMMAND ${CMAKE_COMMAND} -E env ${python_test_env}
                   /usr/bin/python3 -m pytest -q -p no:cacheprovider
                   ${CMAKE_CURRENT_SOURCE_DIR}/python/cluster_slurm.py
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(python_dask_slurm PROPERTIES
    PASS_REGULAR_EXPRESSION "(^|\n)[0-9]+ passed(, [0-9]+ warnings?)? in [0-9.]+s"
    TIMEOUT 600 RUN_SERIAL TRUE)
endif()
