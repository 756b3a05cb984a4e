#pragma once

// A keyring of the test's own, linked into the test process's session
// keyring, installed as the process-wide store. The user keyring is never
// touched, so tests can run in parallel and never meet a real user's keys.

#include "src/storage/key_store.h"

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tovix::storage::test {

class PrivateKeyring : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> s_counter { 0 };
        auto name = "tovix-test-" + std::to_string(getpid()) + "-" + std::to_string(s_counter++);
        m_ring = add_key("keyring", name.c_str(), nullptr, 0, KEY_SPEC_SESSION_KEYRING);
        ASSERT_GT(m_ring, 0) << "cannot create a test keyring";
        auto store = KeyStore::create(m_ring);
        ASSERT_TRUE(store.has_value()) << store.error().message();
        m_store = *store;
        set_default_key_store(m_store);
    }

    void TearDown() override
    {
        set_default_key_store(nullptr);
        if (m_ring > 0) {
            keyctl_clear(m_ring);
            keyctl_unlink(m_ring, KEY_SPEC_SESSION_KEYRING);
        }
    }

    // Runs a shell command with the ring's id in $RING; answers its stdout.
    std::vector<uint8_t> shell(std::string const& command)
    {
        auto full = "RING=" + std::to_string(m_ring) + "; " + command;
        FILE* pipe = popen(full.c_str(), "r");
        std::vector<uint8_t> out;
        if (!pipe)
            return out;
        int c;
        while ((c = fgetc(pipe)) != EOF)
            out.push_back(static_cast<uint8_t>(c));
        pclose(pipe);
        return out;
    }

    // The stored payload of an entry, as the keyctl tool sees it.
    std::vector<uint8_t> keyctl_pipe(std::string const& entry)
    {
        return shell("keyctl pipe \"$(keyctl search $RING user '" + KeyStore::description(entry) + "')\" 2>/dev/null");
    }

    void keyctl_padd(std::string const& entry, std::vector<uint8_t> const& bytes)
    {
        std::string printf_arg;
        for (auto b : bytes) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", b);
            printf_arg += buf;
        }
        shell("printf '" + printf_arg + "' | keyctl padd user '" + KeyStore::description(entry) + "' $RING >/dev/null");
    }

    key_serial_t m_ring { -1 };
    std::shared_ptr<KeyStore> m_store;
};

}
