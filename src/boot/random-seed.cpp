#include "boot/random-seed.h"

#include "boot/efi-log.h"
#include "boot/efi/rng.h"
#include "boot/efivars.h"
#include "boot/secure-boot.h"
#include "boot/sha256.h"
#include "boot/util.h"

namespace corvane {

namespace {

constexpr char STEP[] = "process_random_seed";

constexpr EFI_GUID LINUX_EFI_RANDOM_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"_guid;

constexpr char LABEL[] = "corvane-boot random seed label v1";
constexpr size_t SEED_SIZE = SHA256_DIGEST_SIZE;
constexpr size_t MAX_FILE_SIZE = 32768;

// What the key is hashed with, so that whoever reads the file learns nothing about the kernel's seed.
enum class seed_purpose : uint8_t { file = 0, table = 1 };

struct random_seed_table {
    uint32_t size;
    uint8_t seed[];
};

// A value that is wiped when it goes out of scope.
template <typename T>
struct secret {
    T value;

    secret() = default;
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;
    ~secret() { fill_memory(&value, 0, sizeof(value)); }
};

using secret_seed = secret<uint8_t[SEED_SIZE]>;

// A pool block that is wiped before it is freed.
struct secret_buffer {
    pool_ptr<uint8_t> data;
    size_t size = 0;

    void wipe() const { fill_memory(data.get(), 0, size); }
    ~secret_buffer() { wipe(); }
};

struct entropy_pool {
    secret<sha256_ctx> hash;

    // Whether the firmware, or the boot stage before, gave a full seed. Without one the other inputs must do more.
    bool seeded_by_firmware = false;
};

// The length goes in first, also of an input that is missing, so that no two lists of inputs hash alike.
void mix(entropy_pool *pool, const void *data, uint64_t size) {
    sha256_update(&size, sizeof(size), &pool->hash.value);
    sha256_update(data, size, &pool->hash.value);
}

void derive_seed(const secret_seed &key, seed_purpose purpose, uint8_t ret[SEED_SIZE]) {
    secret<sha256_ctx> hash;
    sha256_init(&hash.value);
    sha256_update(key.value, SEED_SIZE, &hash.value);
    sha256_update(&purpose, sizeof(purpose), &hash.value);
    sha256_finish(&hash.value, ret);
}

bool acquire_rng(secret_seed *ret) {
    EFI_RNG_PROTOCOL *rng = nullptr;
    if (locate_protocol(&rng) != EFI_SUCCESS)
        return false;

    const EFI_STATUS err = rng->GetRNG(rng, nullptr, SEED_SIZE, ret->value);
    if (err != EFI_SUCCESS && err != EFI_NOT_READY)
        log_warning(err, "Failed to acquire RNG data, proceeding without: %m");
    return err == EFI_SUCCESS;
}

// Leaves `ret` empty if there is no token.
void acquire_system_token(secret_buffer *ret) {
    const EFI_STATUS err = get_efivar_raw(BOOT_LOADER_INTERFACE_GUID, u"LoaderSystemToken", &ret->data, &ret->size);
    if (err != EFI_SUCCESS && err != EFI_NOT_FOUND)
        log_error(err, "Failed to read LoaderSystemToken EFI variable: %m");
    else if (err == EFI_SUCCESS && ret->size == 0)
        log_error(EFI_NOT_FOUND, "System token too short, ignoring.");
}

// False if there is too little entropy to go on.
bool mix_firmware_sources(entropy_pool *pool, const random_seed_table *previous) {
    const size_t previous_size = previous ? previous->size : 0;
    mix(pool, previous ? previous->seed : nullptr, previous_size);

    secret_seed random;
    const bool have_random = acquire_rng(&random);
    mix(pool, random.value, have_random ? SEED_SIZE : 0);
    pool->seeded_by_firmware = have_random || previous_size >= SEED_SIZE;

    // Anyone can write the seed file, so under Secure Boot it is no ground to build on.
    if (!pool->seeded_by_firmware && secure_boot_active())
        return false;

    // Without the firmware's entropy, only the token tells apart machines that were set up from one disk image.
    secret_buffer token;
    acquire_system_token(&token);
    if (!pool->seeded_by_firmware && token.size < SEED_SIZE)
        return false;

    mix(pool, token.data.get(), token.size);
    return true;
}

EFI_STATUS mix_counter_and_time(entropy_pool *pool) {
    uint64_t count = 0;
    const EFI_STATUS err = BS->GetNextMonotonicCount(&count);
    if (err != EFI_SUCCESS && !pool->seeded_by_firmware)
        return log_error_as(STEP, err, "Failed to acquire UEFI monotonic counter: %m");
    mix(pool, &count, sizeof(count));

    EFI_TIME now{};
    const bool have_time = RT->GetTime(&now, nullptr) == EFI_SUCCESS;
    mix(pool, &now, have_time ? sizeof(now) : 0);
    return EFI_SUCCESS;
}

EFI_STATUS read_seed_file(EFI_FILE_PROTOCOL *file, secret_buffer *ret) {
    pool_ptr<EFI_FILE_INFO> info;
    EFI_STATUS err = get_file_info(file, &info);
    if (err != EFI_SUCCESS)
        return log_error_as(STEP, err, "Failed to get file info for random seed: %m");
    if (info->FileSize < SEED_SIZE)
        return log_error_as(STEP, EFI_INVALID_PARAMETER, "Random seed file is too short.");
    if (info->FileSize > MAX_FILE_SIZE)
        return log_error_as(STEP, EFI_INVALID_PARAMETER, "Random seed file is too large.");

    ret->size = info->FileSize;
    ret->data = xmalloc_array<uint8_t>(ret->size);

    size_t n_read = ret->size;
    err = file->Read(file, &n_read, ret->data.get());
    if (err != EFI_SUCCESS)
        return log_error_as(STEP, err, "Failed to read random seed file: %m");
    if (n_read < ret->size)
        return log_error_as(STEP, EFI_PROTOCOL_ERROR, "Short read on random seed file.");
    return EFI_SUCCESS;
}

EFI_STATUS rewind_seed_file(EFI_FILE_PROTOCOL *file) {
    const EFI_STATUS err = file->SetPosition(file, 0);
    if (err != EFI_SUCCESS)
        return log_error_as(STEP, err, "Failed to seek to beginning of random seed file: %m");
    return EFI_SUCCESS;
}

EFI_STATUS write_and_flush(EFI_FILE_PROTOCOL *file, const void *data, size_t size) {
    size_t n_written = size;
    EFI_STATUS err = file->Write(file, &n_written, data);
    if (err != EFI_SUCCESS)
        return log_error_as(STEP, err, "Failed to write random seed file: %m");
    if (n_written < size)
        return log_error_as(STEP, EFI_PROTOCOL_ERROR, "Short write on random seed file.");

    err = file->Flush(file);
    if (err != EFI_SUCCESS)
        return log_error_as(STEP, err, "Failed to flush random seed file: %m");
    return EFI_SUCCESS;
}

// The file is positioned at its start, and `zeros` is as long as the file.
EFI_STATUS rewrite_seed_file(EFI_FILE_PROTOCOL *file, const secret_seed &key, iovec zeros) {
    secret_seed file_seed;
    derive_seed(key, seed_purpose::file, file_seed.value);

    if (zeros.iov_len > SEED_SIZE) {
        EFI_STATUS err = file->SetPosition(file, SEED_SIZE);
        if (err != EFI_SUCCESS)
            return log_error_as(STEP, err, "Failed to seek to offset of random seed file: %m");

        err = write_and_flush(file, zeros.iov_base, zeros.iov_len - SEED_SIZE);
        if (err != EFI_SUCCESS)
            return err;

        err = rewind_seed_file(file);
        if (err != EFI_SUCCESS)
            return err;
    }

    return write_and_flush(file, file_seed.value, SEED_SIZE);
}

void retire_table(random_seed_table *table) {
    if (table)
        fill_memory(table, 0, sizeof(*table) + table->size);
    free_pool(table);
}

EFI_STATUS install_seed_table(const secret_seed &key, random_seed_table *previous) {
    // The table outlives the stub, so it cannot lie in loader memory.
    void *memory = nullptr;
    EFI_STATUS err = BS->AllocatePool(EfiACPIReclaimMemory, sizeof(random_seed_table) + SEED_SIZE, &memory);
    if (err != EFI_SUCCESS)
        return log_error_as(STEP, err, "Failed to allocate EFI table for random seed: %m");
    owner<random_seed_table, retire_table> table{static_cast<random_seed_table *>(memory)};

    table->size = SEED_SIZE;
    derive_seed(key, seed_purpose::table, table->seed);

    err = BS->InstallConfigurationTable(&LINUX_EFI_RANDOM_SEED_TABLE_GUID, table.get());
    if (err != EFI_SUCCESS)
        return log_error_as(STEP, err, "Failed to install EFI table for random seed: %m");

    table.release();
    retire_table(previous);
    return EFI_SUCCESS;
}

} // namespace

EFI_STATUS process_random_seed(file_handle root_dir) {
    ASSERT(root_dir);

    entropy_pool pool;
    sha256_init(&pool.hash.value);
    sha256_update(LABEL, sizeof(LABEL) - 1, &pool.hash.value);

    auto *previous = static_cast<random_seed_table *>(find_configuration_table(LINUX_EFI_RANDOM_SEED_TABLE_GUID));
    if (!mix_firmware_sources(&pool, previous))
        return EFI_NOT_FOUND;

    file_handle file;
    EFI_STATUS err =
        open_file(root_dir.get(), u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &file);
    if (err == EFI_NOT_FOUND || err == EFI_WRITE_PROTECTED)
        return err;
    if (err != EFI_SUCCESS)
        return log_error(err, "Failed to open random seed file: %m");

    secret_buffer contents;
    err = read_seed_file(file.get(), &contents);
    if (err != EFI_SUCCESS)
        return err;
    mix(&pool, contents.data.get(), contents.size);
    contents.wipe();

    err = rewind_seed_file(file.get());
    if (err != EFI_SUCCESS)
        return err;

    err = mix_counter_and_time(&pool);
    if (err != EFI_SUCCESS)
        return err;

    secret_seed key;
    sha256_finish(&pool.hash.value, key.value);

    // The file comes first: the kernel must not get a seed that the next boot could derive again.
    err = rewrite_seed_file(file.get(), key, {contents.data.get(), contents.size});
    if (err != EFI_SUCCESS)
        return err;

    return install_seed_table(key, previous);
}

} // namespace corvane
