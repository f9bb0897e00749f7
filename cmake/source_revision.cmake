# The source revision recorded at the end of the build description, which the check-in
# reports as the agent's "sha" (the text after the description's last blank):
#   - PLX_REVISION when given (a packager building from a source archive passes the
#     revision the archive was cut from);
#   - else the commit checked out, when the source tree is part of a git checkout that
#     tracks it (a tree unpacked inside some other checkout, such as a ports tree, is not);
#   - else empty. Never a placeholder text: whatever ends the description would be
#     reported as the revision.
#
# As a script (cmake [-DPLX_REVISION=...] -DPLX_SOURCE_DIR=<dir> -P source_revision.cmake)
# it prints "revision=<revision>", which the packaging tests read.

function(plx_source_revision out source_dir)
  set(revision "${PLX_REVISION}")
  if(revision STREQUAL "")
    execute_process(COMMAND git ls-files --error-unmatch -- CMakeLists.txt
                    WORKING_DIRECTORY "${source_dir}"
                    RESULT_VARIABLE tracked OUTPUT_QUIET ERROR_QUIET)
    if(tracked EQUAL 0)
      execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${source_dir}"
                      OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(revision MATCHES "[ \t\r\n]")
    message(FATAL_ERROR "PLX_REVISION must be one word, not \"${revision}\"")
  endif()
  set(${out} "${revision}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  plx_source_revision(revision "${PLX_SOURCE_DIR}")
  message("revision=${revision}")
endif()
