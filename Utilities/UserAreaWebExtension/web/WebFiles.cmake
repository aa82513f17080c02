# The user area's embedded web files: its own monitor page and style sheet, the files browser's
# icons (drawn by scripts/draw_file_icons.py), and the browser libraries of the node packages
# that the scripts install here (npm ci, versions fixed by package-lock.json). Included by
# Utilities/CMakeLists.txt after vuz_userarea is made.

set(vuz_web ${CMAKE_CURRENT_LIST_DIR})
set(vuz_modules ${vuz_web}/node_modules)
set(vuz_theme ${vuz_modules}/jstree/dist/themes/default)
set(vuz_web_files
    "g_sUserAreaInteractiveCss=${vuz_web}/interactive.css"
    "g_sUserAreaInteractiveHtml=${vuz_web}/interactive.html"
    "g_sUserAreaJQuery=${vuz_modules}/jquery/dist/jquery.min.js"
    "g_sUserAreaJsTree=${vuz_modules}/jstree/dist/jstree.min.js"
    "g_sUserAreaJQueryCookie=${vuz_modules}/jquery.cookie/jquery.cookie.js"
    "g_sUserAreaTreeStyles=${vuz_theme}/style.css"
    "g_sUserAreaTree32px=${vuz_theme}/32px.png"
    "g_sUserAreaTree40px=${vuz_theme}/40px.png"
    "g_sUserAreaThrobber=${vuz_theme}/throbber.gif"
    "g_sUserAreaFolderIcon=${vuz_web}/images/folder.gif"
    "g_sUserAreaBackIcon=${vuz_web}/images/back.gif"
    "g_sUserAreaCompressedFileIcon=${vuz_web}/images/compressed_file.gif"
    "g_sUserAreaTarIcon=${vuz_web}/images/tar.gif")
set(vuz_web_inputs ${vuz_web}/EmbedWebFiles.cmake ${vuz_web}/package-lock.json)
set(vuz_web_missing "")
foreach(entry ${vuz_web_files})
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  if(EXISTS ${path})
    list(APPEND vuz_web_inputs ${path})
  else()
    list(APPEND vuz_web_missing ${path})
  endif()
endforeach()
# Installing the packages later brings the files in at the next configure.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vuz_web}/package-lock.json)
if(EXISTS ${vuz_modules}/.package-lock.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vuz_modules}/.package-lock.json)
endif()
if(vuz_web_missing)
  message(WARNING "User area web files missing (run npm ci in ${vuz_web}, then cmake again); "
                  "the server answers 404 for them: ${vuz_web_missing}")
endif()
string(REPLACE ";" "|" vuz_web_files_arg "${vuz_web_files}")
set(vuz_web_output ${CMAKE_CURRENT_BINARY_DIR}/UserAreaEmbeddedFilesData.cpp)
add_custom_command(
  OUTPUT ${vuz_web_output}
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${vuz_web_output}" "-DFILES=${vuz_web_files_arg}" -P
          ${vuz_web}/EmbedWebFiles.cmake
  DEPENDS ${vuz_web_inputs}
  COMMENT "Embedding the user area's web files"
  VERBATIM)
target_sources(vuz_userarea PRIVATE ${vuz_web_output})
set_source_files_properties(${vuz_web_output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
