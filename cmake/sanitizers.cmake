# The sanitizer a build is made with (VORNEK_SANITIZE), on everything that samples: the flags go
# on vornek_core, which every program, test and tool links.
set(VORNEK_SANITIZE "" CACHE STRING "Sanitizer to build with: empty, address (with undefined) or thread")
set_property(CACHE VORNEK_SANITIZE PROPERTY STRINGS "" address thread)

if(VORNEK_SANITIZE STREQUAL "address")
    set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(VORNEK_SANITIZE STREQUAL "thread")
    set(sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VORNEK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VORNEK_SANITIZE must be empty, address or thread, not '${VORNEK_SANITIZE}'")
endif()
target_compile_options(vornek_core INTERFACE ${sanitize_flags})
target_link_options(vornek_core INTERFACE ${sanitize_flags})

# GCC's thread sanitizer cannot see the ordering inside libgomp's critical construct and reports
# a race in every correct program. Under it, the OpenMP programs are built separately with clang
# against LLVM's libomp, whose Archer tool tells the sanitizer about that ordering; this build
# takes them from there (vornek_program in cmake/programs.cmake).
set(omp_with_clang OFF)
if(VORNEK_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VORNEK_OMP_ONLY)
    set(omp_with_clang ON)
    include(ExternalProject)
    find_program(VORNEK_CLANGXX NAMES clang++ clang++-14 REQUIRED)
    ExternalProject_Add(omp_programs_clang
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${PROJECT_BINARY_DIR}/omp-clang
        CMAKE_ARGS
            -DCMAKE_CXX_COMPILER=${VORNEK_CLANGXX}
            -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
            -DVORNEK_SANITIZE=thread
            -DVORNEK_OMP_ONLY=ON
            -DVORNEK_TESTS=OFF
            -DVORNEK_BENCH=OFF
        BUILD_ALWAYS ON
        INSTALL_COMMAND "")
endif()
