# The order of every compile and link line of the project's targets: first the build type's
# flags, then the project's own (ZELVORA_PRESET_FLAGS, Debian's hardening, the presets' -Werror
# with ZELVORA_WARNINGS_AS_ERRORS), then whatever
# CMAKE_<LANG>_FLAGS hold: at the first configure CMake fills them from CFLAGS, CXXFLAGS and
# LDFLAGS (and the top-level CMakeLists.txt adds CPPFLAGS). Of two flags that contradict
# each other, GCC and clang take the last, so a packager's flag overrides the project's.
#
# Set here as directory variables, they reach this project's targets only, not a parent
# project's.

include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(ZELVORA_PRESET_FLAGS "" CACHE STRING
    "Compile and link flags of a preset (sanitizers, coverage), placed before CFLAGS and CXXFLAGS")
option(ZELVORA_HARDENING
    "Debian's hardening flags (dpkg-buildflags hardening=+all, fortify level 3), each where the compiler takes it"
    OFF)

# zelvora_accepted_flags(OUT LANG FLAG...): the FLAGs that LANG's compiler accepts
# (-fcf-protection exists on x86 alone, -mbranch-protection on arm64), each checked together
# with those accepted before it (-Werror=format-security needs -Wformat).
function(zelvora_accepted_flags out lang)
    set(accepted)
    foreach(flag ${ARGN})
        list(JOIN accepted " " CMAKE_REQUIRED_FLAGS)
        string(MAKE_C_IDENTIFIER "ZELVORA_${lang}_ACCEPTS${flag}" result)
        if(lang STREQUAL "C")
            check_c_compiler_flag(${flag} ${result})
        else()
            check_cxx_compiler_flag(${flag} ${result})
        endif()
        if(${result})
            list(APPEND accepted ${flag})
        endif()
    endforeach()
    set(${out} ${accepted} PARENT_SCOPE)
endfunction()

# zelvora_compile_flags(LANG): CMAKE_<LANG>_FLAGS in the caller, in the order above.
function(zelvora_compile_flags lang)
    set(project_flags ${ZELVORA_PRESET_FLAGS})
    if(ZELVORA_HARDENING)
        # Debian's, with the stack clash protection that Debian 12's GCC leaves off, the
        # branch protection of each architecture, and source paths relative to the tree, so
        # that the programs and their debug information do not depend on where it lies.
        zelvora_accepted_flags(hardening ${lang}
            -fstack-protector-strong -fstack-clash-protection -fcf-protection
            -mbranch-protection=standard -Wformat -Werror=format-security -Wdate-time)
        list(APPEND project_flags "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." ${hardening})
        # A level of the packager's own replaces ours rather than redefining it.
        if(NOT CMAKE_${lang}_FLAGS MATCHES "_FORTIFY_SOURCE")
            list(APPEND project_flags -D_FORTIFY_SOURCE=3)
        endif()
    endif()
    # Here rather than among a target's options, which would come after the packager's flags:
    # CXXFLAGS=-Wno-error turns it off.
    if(ZELVORA_WARNINGS_AS_ERRORS)
        list(APPEND project_flags -Werror)
    endif()
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    if(config)
        list(PREPEND project_flags ${CMAKE_${lang}_FLAGS_${config}})
        set(CMAKE_${lang}_FLAGS_${config} "" PARENT_SCOPE)
    endif()
    list(JOIN project_flags " " project_flags)
    string(STRIP "${project_flags} ${CMAKE_${lang}_FLAGS}" flags)
    set(CMAKE_${lang}_FLAGS "${flags}" PARENT_SCOPE)
endfunction()

# zelvora_link_flags(): read-only relocations and immediate binding, where the linker takes
# them, before CMAKE_<KIND>_LINKER_FLAGS (LDFLAGS) in the caller.
function(zelvora_link_flags)
    set(link_flags)
    foreach(flag LINKER:-z,relro LINKER:-z,now)
        string(MAKE_C_IDENTIFIER "ZELVORA_LINKER_ACCEPTS_${flag}" result)
        check_linker_flag(CXX ${flag} ${result})
        if(${result})
            string(REPLACE "LINKER:" "-Wl," flag ${flag})
            list(APPEND link_flags ${flag})
        endif()
    endforeach()
    list(JOIN link_flags " " link_flags)
    foreach(kind EXE SHARED MODULE)
        string(STRIP "${link_flags} ${CMAKE_${kind}_LINKER_FLAGS}" flags)
        set(CMAKE_${kind}_LINKER_FLAGS "${flags}" PARENT_SCOPE)
    endforeach()
endfunction()

get_property(zelvora_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
list(REMOVE_ITEM zelvora_languages RC NONE)
foreach(zelvora_language ${zelvora_languages})
    zelvora_compile_flags(${zelvora_language})
endforeach()
if(ZELVORA_HARDENING)
    zelvora_link_flags()
endif()
unset(zelvora_languages)
unset(zelvora_language)
