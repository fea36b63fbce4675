/*
 * Holds a refused URI's message, moved from the by-value parameter.
 */
#include "runtime/uri/IllegalURIReference.h"

#include <utility>

IllegalURIReference::IllegalURIReference(std::string message) : message_(std::move(message)) {}
