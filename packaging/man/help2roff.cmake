# Makes a man page from a template and the program's own -help text, so the
# page lists exactly the flags and variables the program has:
#   cmake -DPROGRAM=path -DTEMPLATE=page.1.in -DOUTPUT=page.1 -P help2roff.cmake
# The template's @OPTIONS@ becomes one .TP entry per flag ("  -name type" then
# the usage line), @ENVIRONMENT@ one per variable of the help's
# "Environment variables without a flag:" part.
execute_process(COMMAND ${PROGRAM} -help OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(help "${out}${err}")
if(NOT help MATCHES "\n  -")
  message(FATAL_ERROR "${PROGRAM} -help printed no flags: ${help}")
endif()

# Text for roff: backslashes escaped, and a line may not begin with a dot.
function(roff_text in outvar)
  string(REPLACE "\\" "\\e" t "${in}")
  string(REPLACE "-" "\\-" t "${t}")
  if(t MATCHES "^[.']")
    set(t "\\&${t}")
  endif()
  string(REPLACE "@SEMI@" ";" t "${t}")
  string(REPLACE "@LB@" "[" t "${t}")
  string(REPLACE "@RB@" "]" t "${t}")
  set(${outvar} "${t}" PARENT_SCOPE)
endfunction()

# Characters CMake's lists treat specially, kept out of the way while the
# text is cut into lines.
string(REPLACE ";" "@SEMI@" help "${help}")
string(REPLACE "[" "@LB@" help "${help}")
string(REPLACE "]" "@RB@" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
set(options "")
set(environment "")
set(part options)
foreach(line IN LISTS lines)
  if(line MATCHES "^Environment variables without a flag:")
    set(part environment)
  elseif(line MATCHES "^  -([a-z0-9-]+)( (.*))?$")
    string(REPLACE "-" "\\-" name "${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_3)
      string(APPEND options ".TP\n.BI \\-${name} \" ${CMAKE_MATCH_3}\"\n")
    else()
      string(APPEND options ".TP\n.B \\-${name}\n")
    endif()
  elseif(line MATCHES "^  ([A-Z][A-Z0-9_]*)$")
    string(APPEND environment ".TP\n.B ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^    \t(.*)$")
    roff_text("${CMAKE_MATCH_1}" text)
    string(APPEND ${part} "${text}\n")
  endif()
endforeach()

file(READ ${TEMPLATE} page)
string(REPLACE "@OPTIONS@" "${options}" page "${page}")
string(REPLACE "@ENVIRONMENT@" "${environment}" page "${page}")
file(WRITE ${OUTPUT} "${page}")
