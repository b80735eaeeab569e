# The chunked runs: nephrun-chunks as a child process against one run of
# nephrun, with the local engine and GNU parallel; the split's plan of
# chunks called in the test itself (the chunks library).
nephrun_test_program(chunks run_support chunks)
if(TARGET test_chunks)
  add_dependencies(test_chunks nephrun nephrun-chunks nephrun-sample)
endif()

# The Slurm engine on a single-node cluster the test starts itself. Its
# daemons take a while to start, so it runs in the release build only, not
# once more under the sanitizers (the driver's code is the same as above).
if(NOT NEPHRUN_SANITIZE)
  add_executable(test_chunks_slurm
    ${CMAKE_CURRENT_SOURCE_DIR}/chunks/slurm_cluster_driver.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/chunks/chunks_fixture.cc)
  target_link_libraries(test_chunks_slurm PRIVATE run_support test_entry)
  add_dependencies(test_chunks_slurm nephrun nephrun-chunks)
  gtest_discover_tests(test_chunks_slurm DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
