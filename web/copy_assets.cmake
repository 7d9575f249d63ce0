# Copies the browser assets listed in assets.cmake into the HTML folder
# beside the executables: the npm ones from web/node_modules, ours from
# web/src. Run in script mode:
#   cmake -DLS_WEB_DIR=<web> -DLS_HTML_DIR=<bin/HTML> -P copy_assets.cmake
include(${CMAKE_CURRENT_LIST_DIR}/assets.cmake)

if(NOT IS_DIRECTORY "${LS_WEB_DIR}/node_modules")
  message(FATAL_ERROR "The browser assets are not installed: run scripts/setup "
    "(it runs npm ci in ${LS_WEB_DIR}).")
endif()

set(_missing "")
function(_ls_copy_assets from_dir)
  foreach(_entry IN LISTS ARGN)
    string(FIND "${_entry}" "=" _eq)
    string(SUBSTRING "${_entry}" 0 ${_eq} _from)
    math(EXPR _eq "${_eq} + 1")
    string(SUBSTRING "${_entry}" ${_eq} -1 _to)
    if(NOT EXISTS "${from_dir}/${_from}")
      list(APPEND _missing "${from_dir}/${_from}")
      continue()
    endif()
    get_filename_component(_dir "${LS_HTML_DIR}/${_to}" DIRECTORY)
    file(MAKE_DIRECTORY "${_dir}")
    file(COPY_FILE "${from_dir}/${_from}" "${LS_HTML_DIR}/${_to}" ONLY_IF_DIFFERENT)
  endforeach()
  set(_missing "${_missing}" PARENT_SCOPE)
endfunction()

_ls_copy_assets("${LS_WEB_DIR}/node_modules" ${LS_WEB_ASSETS})
_ls_copy_assets("${LS_WEB_DIR}/src" ${LS_WEB_OWN_ASSETS})

if(_missing)
  list(JOIN _missing "\n  " _list)
  message(FATAL_ERROR "Browser assets are missing; run scripts/setup (it runs "
    "npm ci in web/). Not found:\n  ${_list}")
endif()
