#pragma once

// A file system as NFS, sshfs and other FUSE file systems, ecryptfs, 9p or
// vboxsf present it, for the process of the test that links this: while a
// FileSystemQuirks lives, renameat2() refuses RENAME_NOREPLACE with EINVAL,
// and, when asked, link() fails with EPERM as on file systems without hard
// links. The calls are replaced at the symbol, so every caller in the
// executable meets them, whatever it calls them through.

namespace kestrin::testing {

class FileSystemQuirks {
public:
    explicit FileSystemQuirks(bool withoutHardLinks = false);
    ~FileSystemQuirks();
    FileSystemQuirks(const FileSystemQuirks&) = delete;
    FileSystemQuirks& operator=(const FileSystemQuirks&) = delete;

    // How many calls were refused meanwhile.
    static int refusals();
};

} // namespace kestrin::testing
