# The diagnosis of a dataset in memory: blocks of times on many threads at
# once against one after another (also under ThreadSanitizer, where
# tools/check.sh --tsan runs it).
if(TARGET diagnose_core)
  nephrun_test_program(diagnose diagnose_core)
endif()
