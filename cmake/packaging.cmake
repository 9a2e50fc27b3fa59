# What the install and the Debian package hold besides the programs (whose install rules come
# with them, cmake/programs.cmake): the manual pages, the package's documents and CPack's
# settings.

# Manual pages and the package's changelog go out compressed as Debian wants them: gzip -9n,
# without name or time stamp, so that every build gives the same bytes. The suite's other
# programs on PATH share the first one's page.
set(man_dir ${CMAKE_INSTALL_MANDIR}/man1)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/packaging)
set(compressed_docs)
foreach(page vornek pthreads_vornek_locking)
    set(page_gz ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${page_gz}
        COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${page_gz}
        DEPENDS man/${page}.1
        VERBATIM)
    install(FILES ${page_gz} DESTINATION ${man_dir})
    list(APPEND compressed_docs ${page_gz})
endforeach()
vornek_declared_programs(on_path INSTALLED bin)
list(REMOVE_ITEM on_path pthreads_vornek_locking)
foreach(program IN LISTS on_path)
    file(CREATE_LINK pthreads_vornek_locking.1.gz ${PROJECT_BINARY_DIR}/man/${program}.1.gz SYMBOLIC)
    install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1.gz DESTINATION ${man_dir})
endforeach()

# A native package: its version has no Debian revision, so the changelog is changelog.gz.
# Its newest entry must name the version being built.
file(STRINGS packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^vornek \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog must start with an entry for ${PROJECT_VERSION}, not: ${changelog_head}")
endif()
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
    DEPENDS packaging/changelog
    VERBATIM)
list(APPEND compressed_docs ${changelog_gz})
add_custom_target(compressed_docs ALL DEPENDS ${compressed_docs})
install(FILES packaging/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME vornek)
set(CPACK_PACKAGE_VENDOR "vornek")
set(CPACK_PACKAGE_CONTACT "vornek maintainers <maintainers@vornek.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Three small programs estimate pi by Monte Carlo sampling on several threads.
They draw the same points and count the hits in one shared counter, and differ
only in how that counter is guarded at every hit: a mutex, a critical section
made of a mutex, a condition variable and a flag, or an OpenMP critical
construct.
.
The vornek command runs the three on the same points beside floors (a private
tally per worker, an atomic add per hit) and alternative guards such as spin,
adaptive and ticket locks, and checks every hit count against an independent
recount. It prints a cost table of wall and CPU times, context switches per
hit and each guard's time as a multiple of the private tally's; a why table
from traced twins of the programs, of how often the counter changed owner, how
long entries waited for the guard and how long the workers waited for a CPU;
and a summary of the cheapest and dearest guards and why.]=])
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The exact libc, libstdc++ and libgomp versions the programs link against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
