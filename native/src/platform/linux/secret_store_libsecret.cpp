/*
 * Keeps secrets in the desktop's keyring through libsecret's blocking calls. Each public method
 * hands its work to a lane, a single thread that runs jobs in the order they were queued, and
 * blocks until the answer is back. A job connects to the service, builds the attribute table from
 * the entry and then stores, looks up or clears by those attributes. A write also clears away
 * other items that match the same entry.
 */
#include "platform/linux/secret_store_libsecret.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaline::platform {
namespace {

constexpr const char* schema_name = "org.freedesktop.Secret.Generic";
constexpr const char* content_type = "application/octet-stream";

// These deleters give up the one reference each pointer owns, on early returns as well.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Matched by attributes only, so items written by other tools for the same entry count too.
const SecretSchema* entry_schema() {
    // Built on first use and kept for the life of the process, so the returned pointer stays
    // valid. The zeroed attribute slots after the third have a null name, which ends the list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = schema_name;
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Borrows the entry's strings: the entry must outlive the table.
HashPtr attributes_of(const SessionEntry& entry) {
    // Created without destroy functions: the table frees neither keys nor values, which are
    // literals and the entry's own strings.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(entry.target.c_str()));
    return HashPtr(table);
}

// Takes ownership of the error and frees it. Null is accepted and gives a general text, for calls
// that fail without setting an error.
Error take_error(GError* error) {
    if (error == nullptr) return make_error("凭据存储出错");
    Error e = make_error(error->message);
    g_error_free(error);
    return e;
}

Result<ServicePtr> connect() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) return take_error(error);
    return ServicePtr(service);
}

bool holds(SecretItem* item, std::string_view secret) {
    const ValuePtr value(secret_item_get_secret(item));
    // An item whose secret was not loaded gives null and counts as no match.
    if (!value) return false;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Compared by length, so zero bytes inside a secret count.
    return std::string_view(bytes, length) == secret;
}

// The keyring replaces an item only when it carries every attribute of ours, the schema tag
// included, so an item that another program wrote for the entry can stay beside the new one,
// and a later read could take either. Keeps one unlocked item with the new secret and deletes
// the other unlocked ones; best effort, the new secret is saved already.
void remove_duplicates(SecretService* service, GHashTable* attributes, std::string_view secret) {
    // Without the first flag the search would return a single match; without the second, holds()
    // would have no secrets to compare. Unlocking is not requested, so locked items may be listed
    // and are skipped below.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, entry_schema(), attributes, flags, nullptr, &error);
    if (error != nullptr) {
        g_error_free(error);
        return;
    }
    SecretItem* keep = nullptr;
    for (GList* l = items; l != nullptr && keep == nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        // The first match wins: if two unlocked items already hold the new secret, the later one
        // is deleted as a duplicate.
        if (!secret_item_get_locked(item) && holds(item, secret)) keep = item;
    }
    // Without the new item in sight (another writer came between), nothing is removed.
    for (GList* l = items; l != nullptr && keep != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        // The result is ignored: an item that cannot be deleted stays, and the write still
        // succeeds.
        if (item != keep && !secret_item_get_locked(item)) secret_item_delete_sync(item, nullptr, nullptr);
    }
    g_list_free_full(items, g_object_unref);
}

Result<void> write_entry(const SessionEntry& entry, std::string_view secret) {
    auto service = connect();
    if (!service) return std::move(service).take_error();
    const HashPtr attributes = attributes_of(entry);
    // The length is passed explicitly, so the secret may hold zero bytes and needs no terminator.
    const ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), content_type));
    GError* error = nullptr;
    if (!secret_service_store_sync(service->get(), entry_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   entry.target.c_str(), value.get(), nullptr, &error)) {
        return take_error(error);
    }
    // Reached only after a successful store; a failed one must not cost the entry its older items.
    remove_duplicates(service->get(), attributes.get(), secret);
    return success();
}

Result<std::optional<std::string>> read_entry(const SessionEntry& entry) {
    auto service = connect();
    if (!service) return std::move(service).take_error();
    const HashPtr attributes = attributes_of(entry);
    GError* error = nullptr;
    const ValuePtr value(secret_service_lookup_sync(service->get(), entry_schema(), attributes.get(), nullptr, &error));
    // Null can mean failure or no match, so the error is checked first; otherwise a keyring
    // failure would read as an absent secret.
    if (error != nullptr) return take_error(error);
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

Result<void> remove_entry(const SessionEntry& entry) {
    auto service = connect();
    if (!service) return std::move(service).take_error();
    const HashPtr attributes = attributes_of(entry);
    GError* error = nullptr;
    // False without an error only means that nothing matched.
    if (!secret_service_clear_sync(service->get(), entry_schema(), attributes.get(), nullptr, &error) &&
        error != nullptr) {
        return take_error(error);
    }
    return success();
}

}  // namespace

// One worker thread and its queue. Since jobs run one at a time, a write with its removal of
// duplicates is never interleaved with another call on the same store.
struct LibsecretStore::Lane {
    // Guards jobs and stopping.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    // Must stay the last member: the thread starts running during construction and uses the mutex,
    // condition, queue and flag declared above it.
    std::thread thread{[this] { run(); }};

    ~Lane() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so that the worker cannot check the condition, miss the change
            // and then sleep through the notification.
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            // Tests the queue and not the flag: jobs still queued at shutdown are run before the
            // thread ends, so their futures get an answer.
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            // Released while the job runs, so other callers can queue work during a slow keyring
            // call.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    // Runs the call on the lane's thread after the calls before it, and gives its answer.
    template <class F>
    auto call(F f) -> decltype(f()) {
        // A packaged_task can only be moved, while std::function needs a copyable target, hence
        // the shared pointer. It also carries an exception from the job to the caller instead of
        // letting it end the worker thread.
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto answer = task->get_future();
        {
            std::lock_guard lock(mutex);
            jobs.push_back([task] { (*task)(); });
        }
        wake.notify_one();
        // Blocks the caller, so a job must not use call() on its own lane: it would wait for
        // itself.
        return answer.get();
    }
};

LibsecretStore::LibsecretStore() : lane_(std::make_unique<Lane>()) {}
// Defined here, where Lane is a complete type, as unique_ptr needs to delete it. Destruction waits
// for the worker to finish.
LibsecretStore::~LibsecretStore() = default;

Result<void> LibsecretStore::write(const SessionEntry& entry, std::string_view secret) {
    // Capturing by reference works because call() returns only after the job has run, so the entry
    // and the viewed bytes outlive it.
    return lane_->call([&] { return write_entry(entry, secret); });
}

Result<std::optional<std::string>> LibsecretStore::read(const SessionEntry& entry) {
    return lane_->call([&] { return read_entry(entry); });
}

Result<void> LibsecretStore::remove(const SessionEntry& entry) {
    return lane_->call([&] { return remove_entry(entry); });
}

}  // namespace tessaline::platform
