#pragma once
// A test suite sharing one stand-in Castwell server and one visitor server
// in front of it; the stand-in's request log is cleared before each test.
#include <gtest/gtest.h>

#include <string>

#include "support/castwell_sim.hpp"
#include "support/http.hpp"
#include "support/visitor_server.hpp"

namespace krl::test {

class StandInSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new CastwellSim();
        ServerSetup setup;
        setup.config = server_config_for(sim_->base_url());
        server_ = new VisitorServer(setup);
        ASSERT_TRUE(server_->wait_ready()) << server_->process().err();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete sim_;
        server_ = nullptr;
        sim_ = nullptr;
    }
    void SetUp() override { sim_->clear_requests(); }

    static std::string error_of(const TestReply& reply) {
        return std::string(reply.json().at("errorMessage").as_string());
    }

    static inline CastwellSim* sim_ = nullptr;
    static inline VisitorServer* server_ = nullptr;
};

}  // namespace krl::test
