# cmake -DNM=<nm> -DOBJECTS=<a;b;...> -P CheckCrashSafeSymbols.cmake
# Fails when the crash-safe objects of os/process need a symbol beyond the
# async-signal-safe calls they are allowed (or the sanitizers' hooks): a call
# into the allocator, a lock or stdio would show up here.
cmake_minimum_required(VERSION 3.25)
set(allowed
  memcpy memcmp memset memmove strlen
  read write __errno_location getauxval
  # Unwinding tables of C++ code, not calls.
  __gxx_personality_v0 _Unwind_Resume
  _GLOBAL_OFFSET_TABLE_ __stack_chk_fail)
execute_process(COMMAND ${NM} -u --format=posix ${OBJECTS}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(unexpected)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ :]+) [Uw]")
    set(symbol ${CMAKE_MATCH_1})
    if(NOT symbol IN_LIST allowed AND NOT symbol MATCHES "^__(asan|ubsan|tsan|sanitizer)_")
      list(APPEND unexpected ${symbol})
    endif()
  endif()
endforeach()
if(unexpected)
  list(REMOVE_DUPLICATES unexpected)
  message(FATAL_ERROR "crash-safe objects need symbols outside the allowed list: ${unexpected}")
endif()
