# The manual's examples, a test each, so that they run side by side: the commands under EXAMPLES
# as the page's source holds them ("$ " at the start of a line, carried on after a line ending
# in \e). The tests take each command from the rendered page, and manual_synopsis checks that it
# holds as many as are read here. A command that names a file an earlier one writes (after ">" or
# --html) runs after it; they share one scratch directory, made anew by manual_scratch.
set(manual_page ${PROJECT_SOURCE_DIR}/man/vornek.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manual_page})
set(manual_script ${CMAKE_CURRENT_SOURCE_DIR}/manual_examples.sh)
set(manual_dir ${CMAKE_CURRENT_BINARY_DIR}/manual)

# Only the commands' lines are read: a line of the SYNOPSIS with an unmatched "[" would join the
# lines after it into one item of the list.
file(STRINGS ${manual_page} manual_lines REGEX "^(\\$ |    )")
set(manual_commands "")
set(command "")
foreach(line IN LISTS manual_lines)
    if(command STREQUAL "" AND NOT line MATCHES "^\\$ ")
        continue()
    endif()
    string(APPEND command " ${line}")
    if(NOT line MATCHES "\\\\e$")
        string(REPLACE "\\-" "-" command "${command}")
        string(REPLACE "\\e" "" command "${command}")
        string(REGEX REPLACE "^ \\$ " "" command "${command}")
        list(APPEND manual_commands "${command}")
        set(command "")
    endif()
endforeach()
list(LENGTH manual_commands manual_count)

add_test(NAME manual_synopsis
    COMMAND bash ${manual_script} $<TARGET_FILE_DIR:vornek> ${PROJECT_SOURCE_DIR} synopsis ${manual_count})
set_tests_properties(manual_synopsis PROPERTIES TIMEOUT 60 LABELS manual)
add_test(NAME manual_scratch
    COMMAND bash ${manual_script} $<TARGET_FILE_DIR:vornek> ${PROJECT_SOURCE_DIR} scratch ${manual_dir})
set_tests_properties(manual_scratch PROPERTIES TIMEOUT 60 LABELS manual FIXTURES_SETUP manual)

set(written "")  # every file an earlier command writes, as manual:FILE
set(k 0)
foreach(command IN LISTS manual_commands)
    math(EXPR k "${k} + 1")
    set(needs manual)
    foreach(file IN LISTS written)
        string(REGEX REPLACE "^manual:" "" name "${file}")
        if(" ${command} " MATCHES " ${name} ")
            list(APPEND needs ${file})
        endif()
    endforeach()
    set(writes "")
    string(REGEX MATCHALL "(>|--html) +[^ ]+" outputs "${command}")
    foreach(output IN LISTS outputs)
        string(REGEX REPLACE "^(>|--html) +" "manual:" output "${output}")
        list(APPEND writes ${output})
    endforeach()
    list(REMOVE_ITEM needs ${writes})
    add_test(NAME manual_example_${k}
        COMMAND bash ${manual_script} $<TARGET_FILE_DIR:vornek> ${PROJECT_SOURCE_DIR} example ${k} ${manual_dir})
    # The default run is the longest; each starts early, so that none is left to run alone.
    set_tests_properties(manual_example_${k} PROPERTIES TIMEOUT 600 LABELS manual COST 60
        FIXTURES_REQUIRED "${needs}" FIXTURES_SETUP "${writes}")
    list(APPEND written ${writes})
endforeach()
