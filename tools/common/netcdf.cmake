# The netCDF C library (Debian: libnetcdf-dev; tools/deps.sh installs it), as
# the target tools_netcdf that every tool and test can link. Kept apart from
# tools_common, which the Python package builds without it.
find_path(NETCDF_INCLUDE_DIR netcdf.h)
find_library(NETCDF_LIBRARY netcdf)
if(NOT NETCDF_INCLUDE_DIR OR NOT NETCDF_LIBRARY)
  message(FATAL_ERROR
    "The netCDF C library was not found (netcdf.h and libnetcdf). rec2nc and the tools' tests need it: "
    "install the Debian package libnetcdf-dev (tools/deps.sh does so as root), or set NETCDF_INCLUDE_DIR "
    "and NETCDF_LIBRARY.")
endif()
add_library(tools_netcdf INTERFACE)
target_include_directories(tools_netcdf INTERFACE ${NETCDF_INCLUDE_DIR})
target_link_libraries(tools_netcdf INTERFACE ${NETCDF_LIBRARY})
