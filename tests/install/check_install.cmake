# Installs into a scratch prefix (not the configured one) and checks the
# layout, then runs a script that loads the installed plugin itself, as it
# would for another host, with the build tree's qnrun and the installed one:
# both give the output of the plain script, the build tree's naming on one
# line the file that serves. The installed qnrun runs once more with the build
# tree's library moved aside, as when the build tree is gone.
# -DBUILD_DIR -DPREFIX -DPLUGIN_DIR (relative to the prefix) -DRUNNER -DPLUGIN
# (the build tree's qnrun and library).
set(aside "${PLUGIN}.aside")
# A run stopped while the library was aside left it there.
if(EXISTS "${aside}")
  if(EXISTS "${PLUGIN}")
    file(REMOVE "${aside}")
  else()
    file(RENAME "${aside}" "${PLUGIN}")
  endif()
endif()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(installed "${PREFIX}/${PLUGIN_DIR}/libquarnel.so")
foreach(f "${PREFIX}/bin/qnrun" "${PREFIX}/bin/sampleclip" "${PREFIX}/bin/y4mpsnr" "${installed}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "cmake --install did not lay out ${f}")
  endif()
endforeach()

set(work "${PREFIX}/work")
file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND "${PREFIX}/bin/sampleclip" --width 64 --height 48 --frames 4 "${work}/clean.y4m" "${work}/noisy.y4m"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sampleclip failed: ${rc} ${err}")
endif()
set(body "sup = core.qn.Super(clip, pel=2)\nmvbw = core.qn.Analyse(sup, isb=True)\nmvfw = core.qn.Analyse(sup, isb=False)\nout = core.qn.Degrain1(clip, sup, mvbw, mvfw)\n")
file(WRITE "${work}/plain.py" "${body}")
file(WRITE "${work}/load.py" "from vapoursynth import core\ncore.std.LoadPlugin(\"${installed}\")\n${body}")
execute_process(COMMAND "${RUNNER}" --plugin "${PLUGIN}" "${work}/plain.py" "${work}/noisy.y4m" "${work}/want.y4m"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the plain script failed: ${rc} ${err}")
endif()
file(SHA256 "${work}/want.y4m" want)

# Runs load.py with qnrun ${exe}; sets ${problem} to what is wrong, or to ""
# when the output is the plain script's and the lines on standard error that
# name LoadPlugin are exactly ${lines}.
function(run_load exe lines problem)
  execute_process(COMMAND "${exe}" "${work}/load.py" "${work}/noisy.y4m" "${work}/got.y4m"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  set(${problem} "" PARENT_SCOPE)
  if(NOT rc EQUAL 0)
    set(${problem} "the script that loads the installed plugin failed: ${rc} ${err}" PARENT_SCOPE)
    return()
  endif()
  file(SHA256 "${work}/got.y4m" got)
  string(REGEX REPLACE "[\r\n]+" ";" err_lines "${err}")
  list(FILTER err_lines INCLUDE REGEX "LoadPlugin")
  if(NOT got STREQUAL want)
    set(${problem} "the output differs from the plain script's" PARENT_SCOPE)
  elseif(NOT "${err_lines}" STREQUAL "${lines}")
    set(${problem} "standard error names LoadPlugin in\n  [${err_lines}]\nnot in\n  [${lines}]" PARENT_SCOPE)
  endif()
endfunction()

file(REAL_PATH "${PLUGIN}" built)
run_load("${RUNNER}" "Warning: LoadPlugin of ${installed}: com.pellimor.quarnel is already loaded from ${built}, which serves instead" problem)
if(problem)
  message(FATAL_ERROR "the build tree's qnrun: ${problem}")
endif()
run_load("${PREFIX}/bin/qnrun" "" problem)
if(problem)
  message(FATAL_ERROR "the installed qnrun, the build tree kept: ${problem}")
endif()

# Nothing fails between the moves, so the library is always put back.
file(RENAME "${PLUGIN}" "${aside}")
run_load("${PREFIX}/bin/qnrun" "" problem)
execute_process(COMMAND "${PREFIX}/bin/qnrun" --list RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(RENAME "${aside}" "${PLUGIN}")
if(problem)
  message(FATAL_ERROR "the installed qnrun, the build tree gone: ${problem}")
endif()
if(NOT rc EQUAL 0 OR NOT out MATCHES "qn.Degrain2\\(clip:clip;")
  message(FATAL_ERROR "the installed qnrun, the build tree gone, cannot list the installed plugin: ${rc} ${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
