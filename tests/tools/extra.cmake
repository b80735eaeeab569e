# The record-file tools' tests: reclist, rec2nc and recplot run as child
# processes, their outputs read back with netCDF and libpng; the sample
# tool's summary of a whole run.
if(TARGET tools_common AND TARGET recplot_draw)
  nephrun_test_program(tools tools_common recplot_draw tools_netcdf tools_png recio sample_history run_support util)
  if(TARGET test_tools)
    add_dependencies(test_tools reclist rec2nc recplot nc2rec nephrun nephrun-sample)
    # The fixtures name only the label words they set.
    target_compile_options(test_tools PRIVATE -Wno-missing-field-initializers)
    # nc2rec's reading is tested on its own too.
    if(TARGET nc2rec_core)
      target_link_libraries(test_tools PRIVATE nc2rec_core)
    endif()
  endif()
endif()
# The README's examples: run-sample.sh's folder rule and the Python package.
if(TARGET test_tools)
  foreach(target nephrun-folder _nephrun)
    if(TARGET ${target})
      add_dependencies(test_tools ${target})
    endif()
  endforeach()
endif()
