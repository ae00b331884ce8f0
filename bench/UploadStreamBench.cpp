// A 1 GiB picture uploaded with VLAPI::uploadFiles to the stand-in service,
// Cognito and S3, beside `curl -T` of the same file to the same stand-in S3 in
// the same run. The stand-ins run in a child process (this program with
// --serve), so this process's memory is the client's alone.
//
//   bench_upload_stream [--mib N] [--rounds N]
//
// Figures: the client's peak resident memory above where it stood before the
// upload (the copy, the hash, the PUT and the thumbnails included), and the
// throughput from the call to its success (the picture copied, hashed, sent,
// checked by S3 and registered) against curl's from start to exit. curl is
// handed the payload hash, so it does less work than the client: the ratio
// is a floor.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>

#include "app/history/HistoryStore.h"
#include "app/service/UploadPreparation.h"
#include "app/service/VLAPI.h"
#include "app/service/cloud/CloudServiceConfiguration.h"
#include "app/service/cloud/CognitoCredentialsProvider.h"
#include "app/service/cloud/S3TransferManager.h"
#include "app/service/cloud/SignatureV4.h"
#include "os/base/Files.h"
#include "os/base/Hash.h"
#include "os/base/Log.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/QtMainExecutor.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kestrin::standin::StandInCognito;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// --- The stand-ins, in the child ------------------------------------------------

volatile std::sig_atomic_t stopServing = 0;

int serve()
{
    std::signal(SIGTERM, [](int) { stopServing = 1; });
    kestrin::standin::HttpServer::Options options;
    options.maximumBodyBytes = std::size_t{4} << 30;
    options.idleTimeout = std::chrono::minutes(10);
    kestrin::standin::StandInService service(options);
    service.scriptTypicalReplies();
    kestrin::standin::StandInCognito cognito(options);
    kestrin::standin::StandInS3 s3(options);
    s3.setKeptBodyLimit(64 * kMiB); // the gigabyte is checked, then kept as its hash
    std::cout << service.host() << "\n" << cognito.url() << "\n" << s3.url() << "\n" << std::flush;
    while (!stopServing && !s3.server().stopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}

struct StandIns {
    pid_t pid = -1;
    std::string service, cognito, s3;

    ~StandIns()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

bool startStandIns(const char* self, StandIns& standIns)
{
    int out[2];
    if (::pipe(out) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char serveArgument[] = "--serve";
    std::string program = self;
    char* argv[] = {program.data(), serveArgument, nullptr};
    const int spawned = ::posix_spawn(&standIns.pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return false;
    }
    std::string text;
    char c;
    int lines = 0;
    while (lines < 3 && ::read(out[0], &c, 1) == 1) {
        text += c;
        lines += c == '\n';
    }
    ::close(out[0]);
    std::vector<std::string> urls;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        urls.push_back(text.substr(start, end - start));
    if (urls.size() != 3)
        return false;
    standIns.service = urls[0];
    standIns.cognito = urls[1];
    standIns.s3 = urls[2];
    return true;
}

// --- The picture ------------------------------------------------------------------

void writeChunk(std::ofstream& out, const char* type, const unsigned char* data, std::uint32_t length)
{
    const unsigned char header[8] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length),
                                     static_cast<unsigned char>(type[0]), static_cast<unsigned char>(type[1]),
                                     static_cast<unsigned char>(type[2]), static_cast<unsigned char>(type[3])};
    uLong crc = crc32(0, header + 4, 4);
    if (length > 0) // crc32 with no data answers its initial value
        crc = crc32(crc, data, length);
    const unsigned char trailer[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    out.write(reinterpret_cast<const char*>(header), 8);
    out.write(reinterpret_cast<const char*>(data), length);
    out.write(reinterpret_cast<const char*>(trailer), 4);
}

// A real PNG of noise (which no compression shrinks), `side` x `side` RGBA,
// written row by row in stored deflate blocks: about 4 * side^2 bytes.
bool writeNoisePNG(const std::filesystem::path& path, std::uint32_t side)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.write(reinterpret_cast<const char*>(signature), 8);
    unsigned char ihdr[13] = {static_cast<unsigned char>(side >> 24), static_cast<unsigned char>(side >> 16),
                              static_cast<unsigned char>(side >> 8), static_cast<unsigned char>(side),
                              static_cast<unsigned char>(side >> 24), static_cast<unsigned char>(side >> 16),
                              static_cast<unsigned char>(side >> 8), static_cast<unsigned char>(side),
                              8, 6, 0, 0, 0};
    writeChunk(out, "IHDR", ihdr, sizeof ihdr);

    z_stream stream{};
    if (deflateInit(&stream, Z_NO_COMPRESSION) != Z_OK)
        return false;
    std::vector<unsigned char> row(1 + std::size_t{side} * 4);
    std::vector<unsigned char> compressed(4 * kMiB);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::uint32_t y = 0; y <= side; ++y) {
        const bool last = y == side;
        if (!last) {
            row[0] = 0; // no filter
            for (std::size_t x = 1; x + 8 <= row.size(); x += 8) {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                std::memcpy(&row[x], &state, 8);
            }
            stream.next_in = row.data();
            stream.avail_in = static_cast<uInt>(row.size());
        }
        do {
            stream.next_out = compressed.data();
            stream.avail_out = static_cast<uInt>(compressed.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            const auto produced = static_cast<std::uint32_t>(compressed.size() - stream.avail_out);
            if (produced > 0)
                writeChunk(out, "IDAT", compressed.data(), produced);
        } while (stream.avail_out == 0 || (last && stream.avail_in > 0));
    }
    deflateEnd(&stream);
    writeChunk(out, "IEND", nullptr, 0);
    return static_cast<bool>(out.flush());
}

// --- Measuring ----------------------------------------------------------------

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// The peak resident size starts again from the current one.
void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs the event loop until `done`, sleeping between events (a busy loop
// would take a core from the upload it measures); a 10 ms tick rechecks.
template <class Predicate>
bool spinUntil(Predicate done, int milliseconds = 600000)
{
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(10);
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

double seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

std::string hashOfFile(const std::filesystem::path& path)
{
    os::hash::Sha256Stream hash;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(kMiB);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        hash.update(os::hash::ByteView(reinterpret_cast<const std::uint8_t*>(block.data()),
                                       static_cast<std::size_t>(in.gcount())));
    return os::hash::hexString(hash.finish());
}

// curl -T of the file to the stand-in S3 with the headers and signature our
// client sends; the seconds it took, or a negative number when S3 refused it.
double curlUpload(const StandIns& standIns, const cloud::Credentials& credentials, const std::filesystem::path& file,
                  const std::string& sha256, const std::string& key)
{
    const QUrl endpoint(QString::fromStdString(standIns.s3));
    const std::string host = endpoint.host().toStdString() + ":" + std::to_string(endpoint.port());
    const std::string path = cloud::SignatureV4::uriEncodePath("vrln/uploads/" + key);
    const os::Date now = os::Date::now();
    const cloud::SignatureV4::Pairs headers = {
        {"host", host},
        {"x-amz-date", cloud::SignatureV4::amzDate(now)},
        {"x-amz-content-sha256", sha256},
        {"content-length", std::to_string(std::filesystem::file_size(file))},
        {"x-amz-security-token", credentials.sessionToken},
        {"x-amz-acl", "public-read-write"},
    };
    const cloud::SignatureV4 signer(credentials.accessKeyId, credentials.secretKey, "eu-central-1", "s3");
    const std::string authorization = signer.authorization({"PUT", path, {}, headers, sha256}, now);

    std::vector<std::string> arguments = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", file.string()};
    for (const auto& [name, value] : headers)
        if (name != "host" && name != "content-length") // curl sends both itself
            arguments.push_back("-H"), arguments.push_back(name + ": " + value);
    arguments.push_back("-H"), arguments.push_back("Authorization: " + authorization);
    arguments.push_back(standIns.s3 + path);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const Clock::time_point start = Clock::now();
    const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return -1;
    }
    std::string status;
    char buffer[64];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        status.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int exitStatus = 0;
    ::waitpid(pid, &exitStatus, 0);
    const double elapsed = seconds(Clock::now() - start);
    return status == "200" && WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0 ? elapsed : -1;
}

struct ClientRun {
    bool ok = false;
    double seconds = 0;       // the call to its success
    double transferGrowthMiB = 0; // peak resident growth until the success
    double peakGrowthMiB = 0;     // over the upload and its thumbnails
};

ClientRun clientUpload(VLAPI& api, const std::filesystem::path& file)
{
    ClientRun run;
    bool succeeded = false;
    bool failed = false;
    VLAPI::UploadBlocks blocks;
    blocks.success = [&](const std::string&) { succeeded = true; };
    blocks.failure = [&](const os::Error& error) {
        std::cout << "upload failed: " << error.description() << "\n";
        failed = true;
    };
    const long before = statusKiB("VmRSS");
    resetPeak();
    const Clock::time_point start = Clock::now();
    api.uploadFiles({os::Value(file.string())}, false, false, 42, {}, {}, {}, {}, std::move(blocks));
    spinUntil([&] { return succeeded || failed; });
    run.seconds = seconds(Clock::now() - start);
    run.transferGrowthMiB = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
    // The thumbnails follow; the folder is empty once they have gone up.
    spinUntil([] {
        const auto names = os::files::list(UploadPreparation::temporaryFolder());
        return names.ok() && names.value().empty();
    });
    run.peakGrowthMiB = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
    run.ok = succeeded;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0)
        return serve();
    std::size_t mib = 1024;
    int rounds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    }

    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char folder[] = "/tmp/bench-upload-stream-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return 1;
    // The folder (and its gigabyte) goes however the run ends, after the
    // preferences (which would be written into it at exit) are written.
    struct RemovedAtEnd {
        std::filesystem::path path;
        ~RemovedAtEnd()
        {
            os::UserDefaults::standard().synchronize();
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removedAtEnd{folder};
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        ::setenv(variable, folder, 1);
    ::setenv("XDG_RUNTIME_DIR", folder, 0); // else Qt leaves /tmp/runtime-<user> behind
    QApplication app(argc, argv);
    os::desktop::installQtMainExecutor();
    // The upload's log lines (on standard error) would drown the figures.
    if (const int quiet = ::open("/dev/null", O_WRONLY); quiet >= 0)
        ::dup2(quiet, STDERR_FILENO);
    HistoryStore::setUpDefault("data");

    StandIns standIns;
    if (!startStandIns(argv[0], standIns)) {
        std::cout << "the stand-ins did not start\n";
        return 1;
    }
    VLAPI::setServiceHost(standIns.service);
    auto configuration = std::make_shared<cloud::CloudServiceConfiguration>();
    configuration->s3Endpoint = standIns.s3;
    configuration->credentialsProvider =
        std::make_shared<cloud::CognitoCredentialsProvider>(standIns.cognito, StandInCognito::kIdentityPoolId);
    cloud::CloudServiceConfiguration::setDefaultConfiguration(configuration);
    VLAPI api(standIns.service + "/api");

    // A square of noise whose PNG is `mib` MiB.
    const auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(mib) * kMiB / 4));
    const std::filesystem::path picture = std::filesystem::path(folder) / "large.png";
    if (!writeNoisePNG(picture, side))
        return 1;
    const auto size = static_cast<double>(std::filesystem::file_size(picture));
    const std::string sha256 = hashOfFile(picture); // also brings the file into the page cache

    std::optional<os::Result<cloud::Credentials>> credentials;
    configuration->credentialsProvider->credentials([&](const os::Result<cloud::Credentials>& got) { credentials = got; });
    spinUntil([&] { return credentials.has_value(); }, 20000);
    if (!credentials || !*credentials) {
        std::cout << "no credentials from the stand-in Cognito\n";
        return 1;
    }

    std::printf("upload of a %.0f MiB PNG (%u x %u) to the stand-ins, %d rounds\n", size / kMiB, side, side, rounds);
    std::printf("%-8s %10s %10s %18s %14s\n", "round", "curl MB/s", "ours MB/s", "peak +MiB to link", "peak +MiB");
    double bestCurl = 1e100, bestOurs = 1e100, worstGrowth = 0;
    for (int round = 0; round < rounds; ++round) {
        const double curl = curlUpload(standIns, credentials->value(), picture, sha256,
                                       "curl-" + std::to_string(round) + ".png");
        const ClientRun ours = clientUpload(api, picture);
        if (curl < 0 || !ours.ok) {
            std::cout << (curl < 0 ? "curl's upload was refused\n" : "our upload failed\n");
            return 1;
        }
        bestCurl = std::min(bestCurl, curl);
        bestOurs = std::min(bestOurs, ours.seconds);
        worstGrowth = std::max(worstGrowth, ours.peakGrowthMiB);
        std::printf("%-8d %10.0f %10.0f %18.1f %14.1f\n", round + 1, size / curl / 1e6, size / ours.seconds / 1e6,
                    ours.transferGrowthMiB, ours.peakGrowthMiB);
    }
    std::printf("best: curl -T %.0f MB/s, ours %.0f MB/s, ratio %.2f (target >= 0.80); peak RSS growth %.1f MiB "
                "(target < 64)\n",
                size / bestCurl / 1e6, size / bestOurs / 1e6, bestCurl / bestOurs, worstGrowth);
    return 0;
}
