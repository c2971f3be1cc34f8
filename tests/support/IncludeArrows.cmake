# Fails when a window's sources include something that stands above them:
# the shell (src/app) composes the settings window and the wizard, and all
# three stand on the kit they share (src/uikit), so no arrow points back.
#   cmake -DSOURCE_DIR=<tree> -P IncludeArrows.cmake
set(rules
  "settings|app/"
  "onboarding|app/"
  "uikit|app/,settings/,onboarding/")
set(found "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  string(REPLACE "," ";" parts "${parts}")
  list(GET parts 0 folder)
  list(SUBLIST parts 1 -1 forbidden)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/src/${folder}/*.h" "${SOURCE_DIR}/src/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      foreach(prefix IN LISTS forbidden)
        if(line MATCHES "#[ \t]*include[ \t]*\"${prefix}")
          file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
          string(APPEND found "  ${shown}: ${line}\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "includes that point back up the windows' layers:\n${found}")
endif()
message(STATUS "the windows' includes point one way")
