# getfld2's search and buffers and the packer's quantisation are built only
# by naming their members in order.
nephrun_by_name_test(RecioArguments.BuiltOnlyByName ${CMAKE_CURRENT_SOURCE_DIR}/recio/compile/arguments_by_name.cc 5)
