# sigloc's levels and coefficients are built only by naming their members in
# order.
nephrun_by_name_test(Sigloc.BuiltOnlyByName ${CMAKE_CURRENT_SOURCE_DIR}/vcoord/compile/sigloc_by_name.cc 4)
