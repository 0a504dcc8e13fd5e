#pragma once

#include <stdexcept>
#include <string>

namespace korvel {

// Root of every failure the library throws; carries only its message.
class LibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Misuse of the client (calls in the wrong state).
class LogicError : public LibraryError {
public:
    using LibraryError::LibraryError;
};

// Transport failures.
class SocketError : public LibraryError {
public:
    using LibraryError::LibraryError;
};

// Packets of wrong size or content, failed handshake.
class ProtocolError : public LibraryError {
public:
    using LibraryError::LibraryError;
};

// COBS and CRC failures.
class EncodingError : public LibraryError {
public:
    using LibraryError::LibraryError;
};

}  // namespace korvel
