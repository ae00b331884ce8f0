#pragma once

#include <optional>
#include <string>

// What the metadata record says about this launch (copied from the init data,
// so the record can be written after the caller's strings are gone). An absent
// string is written as null.
struct BBXMetadataIdentity {
    std::optional<std::string> apiKey;
    std::optional<std::string> sessionIdentifier;
    std::optional<std::string> installationIdentifier;
    std::optional<std::string> betaToken;
    std::optional<std::string> customBundleIdentifier;
};

// Replaces "metadata.bbxrecord" in `reportDirectory` with its four lines:
// "identity", "host", "application" and "executable". False (logged) when the
// file cannot be written.
bool BBXContextRecordMetadata(const std::string& reportDirectory, const BBXMetadataIdentity& identity);

// The "executable" section for the main executable: architecture, UUID (the
// first 16 bytes of its GNU build id), base, size, encryption and SDK
// versions (0.0.0: ELF files record none).
bool BBXBinaryImageRecordMainExecutable(struct BBXFile* file);
