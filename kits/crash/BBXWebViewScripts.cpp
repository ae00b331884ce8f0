/*
 * Holds the two script texts that the web-view monitor joins into one user script to report a
 * page's script errors.
 */
#include "kits/crash/BBXWebViewConfiguration.h"

// On load, blackboxOnError is put back if the page replaced onerror, and the page's handler
// becomes the one it forwards to.
const char* const kBBXWebViewLoaderScript =
    "var blackboxOriginalOnLoad = window.onload;\n"
    "var blackboxOriginalOnError = window.onerror;\n"
    "window.onerror = blackboxOnError;\n"
    "window.onload = blackboxOnLoad;\n"
    "function blackboxOnLoad() {\n"
    "  if (window.onerror !== blackboxOnError) {\n"
    "    blackboxOriginalOnError = window.onerror;\n"
    "    window.onerror = blackboxOnError;\n"
    "  }\n"
    "  if (typeof blackboxOriginalOnLoad === 'function') {\n"
    "    blackboxOriginalOnLoad.apply(this, arguments);\n"
    "  }\n"
    "}\n";

// Returning the page's own onerror result keeps that handler's return value.
const char* const kBBXWebViewHandlerScript =
    "function blackboxOnError(msg, url, line, column, error) {\n"
    "  window.webkit.messageHandlers.blackbox.postMessage({msg: msg, url: url, line: line, column: column});\n"
    "  if (typeof blackboxOriginalOnError === 'function') {\n"
    "    return blackboxOriginalOnError(msg, url, line, column, error);\n"
    "  }\n"
    "}\n";
