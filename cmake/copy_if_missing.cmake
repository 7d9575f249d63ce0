# cmake -DSRC=file -DDST=file -P copy_if_missing.cmake
# A settings file the user changed in bin/ survives every build.
if(NOT EXISTS "${DST}")
  configure_file("${SRC}" "${DST}" COPYONLY)
endif()
