# Builds the bundled database: the record of the standard anti-malware test file, computed by
# the tool, followed by the records of the signature source.
# Called as: cmake -DTOOL=... -DSIGNATURES=... -DDATE=... -DWORK_DIR=... -DOUTPUT=... -P this file
foreach(required TOOL SIGNATURES DATE WORK_DIR OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "build_database.cmake needs -D${required}=...")
  endif()
endforeach()

# The 68-byte test file, assembled from its character codes so that no file of the repository
# holds it and other scanners leave the sources alone.
string(ASCII 88 53 79 33 80 37 64 65 80 91 52 92 80 90 88 53 52 40 80 94 41 55 67 67 41 55 125 36
             69 73 67 65 82 45 83 84 65 78 68 65 82 68 45 65 78 84 73 86 73 82 85 83 45 84 69 83
             84 45 70 73 76 69 33 36 72 43 72 42 test_file_content)
string(SHA1 test_file_sha1 "${test_file_content}")
if(NOT test_file_sha1 STREQUAL "3395856ce81f2b7382dee72602f798b642f14140")
  message(FATAL_ERROR "the assembled test file has the wrong digest ${test_file_sha1}")
endif()

set(test_file ${WORK_DIR}/test-file.bin)
set(test_record ${WORK_DIR}/test-file.rec)
file(WRITE ${test_file} "${test_file_content}")
execute_process(COMMAND ${TOOL} record EICAR-Test-File ${test_file}
                OUTPUT_FILE ${test_record} RESULT_VARIABLE record_result)
# Only its record is needed; the file itself would only alarm scanners on this machine.
file(REMOVE ${test_file})
if(NOT record_result EQUAL 0)
  message(FATAL_ERROR "quolm-mwdb record failed: ${record_result}")
endif()

execute_process(COMMAND ${TOOL} create ${OUTPUT} --date ${DATE} ${test_record} ${SIGNATURES}
                RESULT_VARIABLE create_result)
if(NOT create_result EQUAL 0)
  message(FATAL_ERROR "quolm-mwdb create failed: ${create_result}")
endif()
