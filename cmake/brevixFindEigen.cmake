# Finds Eigen 3.4 for the engine's own build and for every program that links the
# installed engine, the same way in both:
#   1. wherever find_package(Eigen3) looks: Eigen3_DIR, Eigen3_ROOT,
#      CMAKE_PREFIX_PATH, system packages such as Debian's libeigen3-dev;
#   2. else in the cmeel-eigen wheel of the Python interpreter in use
#      (Python_EXECUTABLE when the caller set it, else python3 on PATH).
# The interpreter is looked up afresh on every configure, never cached: a configure
# that failed, then repeated after installing Eigen or activating another virtual
# environment, must see the new state. A failed Eigen search is not cached either.
#
# brevix_find_eigen(<result>) sets <result> to an empty string when Eigen3::Eigen
# exists afterwards, else to a message that says what was tried and what to do.

# The wheel installs its CMake packages under <site-packages>/cmeel.prefix; asking
# Python directly avoids "python -m cmeel cmake", which writes a warning to stderr
# on every call when argcomplete is missing.
function(_brevix_cmeel_prefixes python out)
  execute_process(
    COMMAND "${python}" -c
            "import os, sys; print(';'.join(p for p in (os.path.join(d, 'cmeel.prefix') for d in sys.path) if os.path.isdir(p)))"
    OUTPUT_VARIABLE prefixes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(prefixes "")
  endif()
  set(${out} "${prefixes}" PARENT_SCOPE)
endfunction()

function(brevix_find_eigen result)
  set(${result} "" PARENT_SCOPE)
  if(TARGET Eigen3::Eigen)
    return()
  endif()
  find_package(Eigen3 3.4 QUIET NO_MODULE)
  if(Eigen3_FOUND)
    return()
  endif()
  set(rejected "${Eigen3_CONSIDERED_VERSIONS}")

  if(Python_EXECUTABLE)
    set(python "${Python_EXECUTABLE}")
  else()
    find_program(_brevix_python NAMES python3 python)
    set(python "${_brevix_python}")
    unset(_brevix_python CACHE)
  endif()
  set(tried "no Eigen3 package on the search path (CMAKE_PREFIX_PATH, Eigen3_DIR, system packages)")
  if(python)
    _brevix_cmeel_prefixes("${python}" cmeel_prefixes)
    if(cmeel_prefixes)
      find_package(Eigen3 3.4 QUIET NO_MODULE PATHS ${cmeel_prefixes} NO_DEFAULT_PATH)
      if(Eigen3_FOUND)
        message(STATUS "Eigen ${Eigen3_VERSION} from the cmeel-eigen wheel of ${python}")
        return()
      endif()
      string(APPEND tried ", and no Eigen 3.4 in the cmeel prefix of ${python} (${cmeel_prefixes})")
    else()
      string(APPEND tried ", and no cmeel-eigen wheel for ${python}")
    endif()
  else()
    string(APPEND tried ", and no python3 on PATH to ask for the cmeel-eigen wheel")
  endif()
  if(rejected)
    string(APPEND tried "; passed over Eigen ${rejected}: 3.4 is needed")
  endif()
  string(CONCAT message
      "brevix needs Eigen 3.4 (the engine's headers use Eigen types) and found ${tried}.\n"
      "Get Eigen 3.4 in one of these ways:\n"
      "  Debian's package:  sudo apt-get install libeigen3-dev\n"
      "  the cmeel-eigen wheel in an active virtual environment:  python3 -m pip install cmeel-eigen\n"
      "  an Eigen 3.4 installation of your own:  -DEigen3_DIR=<directory holding Eigen3Config.cmake>\n"
      "then run the same cmake command again; nothing needs deleting.")
  set(${result} "${message}" PARENT_SCOPE)
endfunction()
