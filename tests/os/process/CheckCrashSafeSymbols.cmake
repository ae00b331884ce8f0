# cmake -DNM=<nm> -DOBJECTS=<a;b;...> [-DEXTRA_ALLOWED=<c;d;...>] -P CheckCrashSafeSymbols.cmake
# Fails when crash-safe objects need a symbol beyond the async-signal-safe calls
# they are allowed (or the sanitizers' hooks): a call into the allocator, a lock
# or stdio would show up here. The list below is what os/process may call; a
# target built on it (the crash kit's core) names its further calls in
# EXTRA_ALLOWED.
cmake_minimum_required(VERSION 3.25)
set(allowed
  memcpy memcmp memset memmove memchr strlen strstr strchr strncmp
  read write open close pipe2 process_vm_readv getpid __errno_location getauxval
  # Threads (gettid, tgkill, getdents64, futex through syscall), the clock,
  # usage figures and the loader's list of objects (data, read through the
  # kernel).
  syscall prctl clock_gettime getrusage statfs _r_debug
  # Unwinding tables of C++ code, not calls.
  __gxx_personality_v0 _Unwind_Resume
  _GLOBAL_OFFSET_TABLE_ __stack_chk_fail
  ${EXTRA_ALLOWED})
execute_process(COMMAND ${NM} -u --format=posix ${OBJECTS}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
# What one object of the set needs and another defines is no outside call.
execute_process(COMMAND ${NM} --defined-only --format=posix ${OBJECTS}
  OUTPUT_VARIABLE definitions RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
string(REPLACE "\n" ";" definitions "${definitions}")
set(defined)
foreach(line IN LISTS definitions)
  if(line MATCHES "^([^ :]+) [TtDdBbRrVWu]")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
set(unexpected)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ :]+) [Uw]")
    set(symbol ${CMAKE_MATCH_1})
    if(NOT symbol IN_LIST allowed AND NOT symbol IN_LIST defined AND NOT symbol MATCHES "^__(asan|ubsan|tsan|sanitizer)_")
      list(APPEND unexpected ${symbol})
    endif()
  endif()
endforeach()
if(unexpected)
  list(REMOVE_DUPLICATES unexpected)
  message(FATAL_ERROR "crash-safe objects need symbols outside the allowed list: ${unexpected}")
endif()
