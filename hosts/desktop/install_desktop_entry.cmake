# Runs at install time (cmake --install), when the real prefix is known: writes the desktop entry
# that starts the installed program and declares the linteldocs: scheme, and registers it as that
# scheme's handler. Registration failures are ignored: the app runs without it.
#
# Given by the install step: LINTEL_DESKTOP_TEMPLATE, LINTEL_APP_IDENTIFIER.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(program "${prefix}/bin/lintel-docs")
# The Exec key's quoting: inside double quotes, " ` $ and \ are escaped with a backslash, and
# the key's own string escaping doubles every backslash again.
string(REPLACE "\\" "\\\\\\\\" quoted "${program}")
string(REPLACE "\"" "\\\\\"" quoted "${quoted}")
string(REPLACE "`" "\\\\`" quoted "${quoted}")
string(REPLACE "$" "\\\\$" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
file(READ "${LINTEL_DESKTOP_TEMPLATE}" template)

function(write_entry dir icon)
  string(REPLACE "@LINTEL_DESKTOP_EXEC@" "\"${quoted}\"" text "${template}")
  string(REPLACE "@LINTEL_DESKTOP_ICON@" "${icon}" text "${text}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/${LINTEL_APP_IDENTIFIER}.desktop" "${text}")
  message(STATUS "Installing: ${dir}/${LINTEL_APP_IDENTIFIER}.desktop")
endfunction()

set(apps "$ENV{DESTDIR}${prefix}/share/applications")
write_entry("${apps}" "${LINTEL_APP_IDENTIFIER}")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return() # a staged install is registered by the package that carries it
endif()

# Desktops look for entries only in the XDG data folders; from any other prefix the user's own
# folder gets a copy that names the icon by its path.
set(user_data "$ENV{XDG_DATA_HOME}")
if(user_data STREQUAL "")
  set(user_data "$ENV{HOME}/.local/share")
endif()
set(data_dirs "$ENV{XDG_DATA_DIRS}")
if(data_dirs STREQUAL "")
  set(data_dirs "/usr/local/share:/usr/share")
endif()
string(REPLACE ":" ";" data_dirs "${data_dirs}")
list(APPEND data_dirs "${user_data}")
set(registered_dir "${apps}")
list(FIND data_dirs "${prefix}/share" standard)
if(standard EQUAL -1 AND NOT "$ENV{HOME}" STREQUAL "")
  set(registered_dir "${user_data}/applications")
  write_entry("${registered_dir}"
              "${prefix}/share/icons/hicolor/128x128/apps/${LINTEL_APP_IDENTIFIER}.png")
endif()

find_program(update_db update-desktop-database)
if(update_db)
  execute_process(COMMAND "${update_db}" "${registered_dir}" RESULT_VARIABLE ignored
                  OUTPUT_QUIET ERROR_QUIET)
endif()
find_program(xdg_mime xdg-mime)
if(xdg_mime)
  execute_process(COMMAND "${xdg_mime}" default "${LINTEL_APP_IDENTIFIER}.desktop"
                          x-scheme-handler/linteldocs
                  RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
endif()
