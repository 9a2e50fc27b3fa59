# Every program is declared once, beside its build, by one vornek_program() line: it builds the
# program, its traced twin and their install rules, and records the program's row. vornek_row()
# adds a row that runs a declared program with a setting of its own. Once every program is
# declared, vornek_write_rows() writes the rows, floors first, then the suite's programs, then
# the alternatives, each group in the order of its declarations:
#   generated/vornek_rows.inc  one VORNEK_ROW(...) line a row, for vornek and the tests (link
#                              vornek_rows to include it);
#   bin/rows.tsv               the same columns, tab-separated under a header, for the scripts.

# Every program has a traced twin, built from the same source with the tracer's hooks compiled
# in, that vornek runs to measure why a guard costs what it costs. Only the plain build has
# them, as only it has vornek. A twin is installed beside the baselines, off PATH. So is the path
# twin of every program whose guard is entered at every hit (waits 1 below).
set(VORNEK_TRACED OFF)
if(VORNEK_SANITIZE STREQUAL "" AND NOT VORNEK_OMP_ONLY AND NOT VORNEK_FUZZ)
    set(VORNEK_TRACED ON)
endif()

# A row's columns, in the order of both files, named (and, but for the flags' words, valued) as
# vornek --list --format csv names its own:
#   row             the row's name (vornek --only takes it)
#   program         the program it runs
#   family          pthreads (workers numbered from 1), OpenMP (a team, numbered from 0) or
#                   baseline (a floor, on the POSIX-threads driver)
#   guard           what guards the counter, in words
#   group           floor, program (the suite's) or alternative
#   first_worker    the number of the program's first worker, which fixes the exact hits
#   installed       bin (on PATH) or libexec/vornek
#   setting         NAME=VALUE set for this row only, or empty
#   owner_changes   1 where an exclusive section holds the increment: owner changes are traced
#   waits           1 where a guard is entered at every hit: the wait to enter is traced
#   futile_wakeups  1 where waiters sleep on a condition variable: futile wake-ups are counted
#   reached_by      the inherited settings that change the guard: openmp, glibc or none
#   crowd           how its cost grows with the workers: flat, wakes (a hit may wake a
#                   sleeper), spins (waiters spin) or in_turn (the counter goes to the next in
#                   line)
set(vornek_row_columns row program family guard group first_worker installed setting
    owner_changes waits futile_wakeups reached_by crowd)
set(vornek_text_columns row program guard installed setting)

add_library(vornek_rows INTERFACE)
target_include_directories(vornek_rows INTERFACE ${PROJECT_BINARY_DIR}/generated)

function(vornek_check_word what value)
    if(NOT value IN_LIST ARGN)
        string(REPLACE ";" ", " words "${ARGN}")
        message(FATAL_ERROR "${what} must be one of ${words}, not '${value}'")
    endif()
endfunction()

# Records a row: the values of vornek_row_columns, in order.
function(vornek_record_row)
    list(LENGTH vornek_row_columns columns)
    if(NOT ARGC EQUAL columns)
        message(FATAL_ERROR "a row needs ${columns} values, got ${ARGC}: ${ARGV}")
    endif()
    # Text that goes into a C++ string literal and a tab-separated line as it is.
    foreach(column IN LISTS vornek_text_columns)
        list(FIND vornek_row_columns ${column} at)
        if(ARGV${at} MATCHES "[\"\\\t\n]")
            message(FATAL_ERROR "row ${ARGV0}: its ${column} may hold no quote, backslash, tab or newline")
        endif()
    endforeach()
    get_property(count GLOBAL PROPERTY VORNEK_ROW_COUNT)
    if(NOT count)
        set(count 0)
    endif()
    math(EXPR last "${columns} - 1")
    foreach(i RANGE ${last})
        list(GET vornek_row_columns ${i} column)
        set_property(GLOBAL PROPERTY VORNEK_ROW_${count}_${column} "${ARGV${i}}")
    endforeach()
    math(EXPR count "${count} + 1")
    set_property(GLOBAL PROPERTY VORNEK_ROW_COUNT ${count})
endfunction()

# vornek_program(NAME FAMILY GROUP GUARD [KIND section|atomic|private] [CONDVAR] [REACH glibc]
#                [CROWD flat|wakes|spins|in_turn])
# Builds NAME from NAME.cpp in the calling directory, a baseline on the POSIX-threads driver as
# the pthreads family's programs are. KIND says what stands around the increment:
# an exclusive section (the default), an atomic add, or nothing shared per hit. REACH glibc: the
# C library's tunables change the guard (an OpenMP program's guard is the runtime's anyway).
function(vornek_program name family group guard)
    cmake_parse_arguments(PARSE_ARGV 4 arg "CONDVAR" "KIND;REACH;CROWD" "")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "vornek_program(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    vornek_check_word("${name}'s family" "${family}" pthreads OpenMP baseline)
    vornek_check_word("${name}'s group" "${group}" floor program alternative)
    if(NOT arg_KIND)
        set(arg_KIND section)
    endif()
    vornek_check_word("${name}'s KIND" "${arg_KIND}" section atomic private)
    if(NOT arg_CROWD)
        set(arg_CROWD flat)
    endif()
    vornek_check_word("${name}'s CROWD" "${arg_CROWD}" flat wakes spins in_turn)
    if(family STREQUAL "OpenMP")
        set(first_worker 0)
        set(reached_by openmp)
    else()
        set(first_worker 1)
        set(reached_by none)
    endif()
    if(arg_REACH)
        vornek_check_word("${name}'s REACH" "${arg_REACH}" glibc)
        set(reached_by ${arg_REACH})
    endif()
    set(owner_changes 0)
    set(waits 0)
    if(arg_KIND STREQUAL "section")
        set(owner_changes 1)
    endif()
    if(NOT arg_KIND STREQUAL "private")
        set(waits 1)
    endif()
    set(futile_wakeups 0)
    if(arg_CONDVAR)
        set(futile_wakeups 1)
    endif()
    # The suite's programs go on PATH; the floors and the alternatives where only vornek looks.
    if(group STREQUAL "program")
        set(installed bin)
        set(destination ${CMAKE_INSTALL_BINDIR})
    else()
        set(installed libexec/vornek)
        set(destination ${CMAKE_INSTALL_LIBEXECDIR}/vornek)
    endif()

    if(family STREQUAL "OpenMP" AND omp_with_clang)
        # Built by the clang sub-build (cmake/sanitizers.cmake).
        add_executable(${name} IMPORTED GLOBAL)
        set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${PROJECT_BINARY_DIR}/omp-clang/bin/${name})
        add_dependencies(${name} omp_programs_clang)
    else()
        if(NOT family STREQUAL "OpenMP")
            set(libraries vornek_pthreads_driver)
            set(traced_libraries vornek_pthreads_driver_traced)
            set(all_takes_libraries vornek_pthreads_driver_all_takes)
            set(count_libraries vornek_pthreads_driver_count)
        else()
            set(libraries vornek_core OpenMP::OpenMP_CXX)
            set(traced_libraries ${libraries})
            set(all_takes_libraries ${libraries})
            set(count_libraries ${libraries})
        endif()
        add_executable(${name} ${name}.cpp)
        target_compile_definitions(${name} PRIVATE VORNEK_PROGRAM="${name}")
        target_link_libraries(${name} PRIVATE ${libraries} vornek_warnings)
        install(TARGETS ${name} RUNTIME DESTINATION ${destination})
        if(VORNEK_TRACED)
            add_executable(${name}_traced ${name}.cpp)
            target_compile_definitions(${name}_traced PRIVATE VORNEK_PROGRAM="${name}" VORNEK_TRACE)
            target_link_libraries(${name}_traced PRIVATE ${traced_libraries} vornek_warnings)
            install(TARGETS ${name}_traced RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornek)
            # Where a guard is entered at every hit, its path twin: the same source with a driver
            # that runs one thread through the hit step alone (core/path_driver.hpp), for the
            # guard's uncontended cost measured on its own.
            if(waits)
                # The count twin: the program's own loop and one compare at every take, counting
                # the counter's owner changes with no clock read (core/owner_count.hpp), against
                # which the traced twin's owner changes are held.
                add_executable(${name}_count ${name}.cpp)
                target_compile_definitions(${name}_count PRIVATE VORNEK_PROGRAM="${name}_count"
                    VORNEK_COUNT_OWNERS)
                target_link_libraries(${name}_count PRIVATE ${count_libraries} vornek_warnings)
                install(TARGETS ${name}_count RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornek)
                # The traced twin keeping every take of the counter, for bench/timeline_check:
                # bin/all-takes/, under the traced twin's name, never installed.
                add_executable(${name}_all_takes ${name}.cpp)
                target_compile_definitions(${name}_all_takes PRIVATE VORNEK_PROGRAM="${name}"
                    VORNEK_TRACE VORNEK_TRACE_ALL_TAKES)
                target_link_libraries(${name}_all_takes PRIVATE ${all_takes_libraries} vornek_warnings)
                set_target_properties(${name}_all_takes PROPERTIES OUTPUT_NAME ${name}_traced
                    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/all-takes)
                add_executable(${name}_path ${name}.cpp)
                target_compile_definitions(${name}_path PRIVATE VORNEK_PROGRAM="${name}_path" VORNEK_PATH)
                target_link_libraries(${name}_path PRIVATE ${libraries} vornek_warnings)
                install(TARGETS ${name}_path RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornek)
                # ... and with the tracer's hooks: what they add to a step, measured on its own.
                add_executable(${name}_path_traced ${name}.cpp)
                target_compile_definitions(${name}_path_traced PRIVATE
                    VORNEK_PROGRAM="${name}_path_traced" VORNEK_PATH VORNEK_TRACE)
                target_link_libraries(${name}_path_traced PRIVATE ${traced_libraries} vornek_warnings)
                install(TARGETS ${name}_path_traced RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vornek)
            endif()
        endif()
    endif()
    vornek_record_row(${name} ${name} ${family} "${guard}" ${group} ${first_worker} ${installed} ""
        ${owner_changes} ${waits} ${futile_wakeups} ${reached_by} ${arg_CROWD})
endfunction()

# vornek_row(NAME PROGRAM program GUARD guard SETTING NAME=VALUE): a row of its own for a declared
# program run with a setting in its environment; everything else is the program's row.
function(vornek_row name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PROGRAM;GUARD;SETTING" "")
    if(arg_UNPARSED_ARGUMENTS OR NOT arg_PROGRAM OR NOT arg_GUARD OR NOT arg_SETTING)
        message(FATAL_ERROR "vornek_row(${name} PROGRAM program GUARD guard SETTING NAME=VALUE)")
    endif()
    get_property(count GLOBAL PROPERTY VORNEK_ROW_COUNT)
    set(found -1)
    if(count)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            get_property(row GLOBAL PROPERTY VORNEK_ROW_${i}_row)
            if(row STREQUAL arg_PROGRAM)
                set(found ${i})
            endif()
        endforeach()
    endif()
    if(found LESS 0)
        message(FATAL_ERROR "vornek_row(${name}): ${arg_PROGRAM} is not declared before it")
    endif()
    set(values)
    foreach(column IN LISTS vornek_row_columns)
        if(column STREQUAL "row")
            set(value ${name})
        elseif(column STREQUAL "guard")
            set(value "${arg_GUARD}")
        elseif(column STREQUAL "setting")
            set(value "${arg_SETTING}")
        else()
            get_property(value GLOBAL PROPERTY VORNEK_ROW_${found}_${column})
        endif()
        list(APPEND values "${value}")
    endforeach()
    vornek_record_row(${values})
endfunction()

# The declared programs, not their rows, in the order of their declarations; with INSTALLED bin
# or libexec/vornek, those installed there.
function(vornek_declared_programs out)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "INSTALLED" "")
    get_property(count GLOBAL PROPERTY VORNEK_ROW_COUNT)
    set(programs)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
        get_property(row GLOBAL PROPERTY VORNEK_ROW_${i}_row)
        get_property(program GLOBAL PROPERTY VORNEK_ROW_${i}_program)
        get_property(installed GLOBAL PROPERTY VORNEK_ROW_${i}_installed)
        if(row STREQUAL program AND (NOT arg_INSTALLED OR installed STREQUAL arg_INSTALLED))
            list(APPEND programs ${program})
        endif()
    endforeach()
    set(${out} ${programs} PARENT_SCOPE)
endfunction()

function(vornek_write_rows)
    get_property(count GLOBAL PROPERTY VORNEK_ROW_COUNT)
    if(NOT count)
        message(FATAL_ERROR "no program was declared")
    endif()
    string(REPLACE ";" ", " parameters "${vornek_row_columns}")
    string(REPLACE ";" "\t" header "${vornek_row_columns}")
    set(inc "// This build's rows, written by cmake/programs.cmake from the programs' declarations.\n")
    string(APPEND inc "// VORNEK_ROW(${parameters})\n")
    set(tsv "${header}\n")
    math(EXPR last "${count} - 1")
    foreach(group floor program alternative)
        foreach(i RANGE ${last})
            get_property(row_group GLOBAL PROPERTY VORNEK_ROW_${i}_group)
            if(NOT row_group STREQUAL group)
                continue()
            endif()
            set(cells)
            set(fields)
            foreach(column IN LISTS vornek_row_columns)
                get_property(value GLOBAL PROPERTY VORNEK_ROW_${i}_${column})
                list(APPEND cells "${value}")
                if(column IN_LIST vornek_text_columns)
                    list(APPEND fields "\"${value}\"")
                else()
                    list(APPEND fields "${value}")
                endif()
            endforeach()
            string(REPLACE ";" ", " fields "${fields}")
            string(REPLACE ";" "\t" cells "${cells}")
            string(APPEND inc "VORNEK_ROW(${fields})\n")
            string(APPEND tsv "${cells}\n")
        endforeach()
    endforeach()
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/generated/vornek_rows.inc CONTENT "${inc}")
    file(GENERATE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/rows.tsv CONTENT "${tsv}")
endfunction()
