# Writes zelk.1 with help2man from the tool's own --help: the top level, and
# a COMMANDS section holding each command's --help, so the manual says what
# the program says. cmake -DZELK=... -DHELP2MAN=... -DOUT=... -DWORK=... -P man.cmake
set(commands encode decode inspect listen send demo)
set(include "[NAME]\nzelk \\- build, send, receive and inspect messages of the ZelkParser protocol\n\n[COMMANDS]\n")
foreach(cmd IN LISTS commands)
  execute_process(COMMAND ${ZELK} ${cmd} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zelk ${cmd} --help failed")
  endif()
  # roff: a backslash is written as \e; a line may not start with . or '.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND include ".SS zelk ${cmd}\n.nf\n${help}.fi\n")
endforeach()
string(APPEND include "\n[FILES]\nReceived files are written to the directory given with \\fB\\-\\-files\\-dir\\fR; "
       "decode and send default to the current directory.\n\n"
       "[ENVIRONMENT]\n.TP\n.B ZELK_KEY\nthe 16-byte key as 32 hexadecimal digits, when neither "
       "\\fB\\-\\-key\\fR nor \\fB\\-\\-key\\-file\\fR is given.\n")
file(WRITE ${WORK}/zelk.h2m "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --section=1 --include=${WORK}/zelk.h2m
                        --output=${OUT} ${ZELK}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${err}")
endif()
