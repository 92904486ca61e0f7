#include "platform/RegistryStore.h"
#include "support/TempRegistry.h"

#include <gtest/gtest.h>

using namespace kestrine::platform;

TEST(RegistryStore, OpensAFreshStoreAndKeepsAValue)
{
    kestrine::test::TempRegistry reg;
    auto store = reg.store();
    ASSERT_TRUE(store->isOpen()) << store->error().toStdString();
    RegHandle h = 0;
    ASSERT_EQ(store->createKey(LocalMachineRoot, "SOFTWARE\\Korvatek\\Orvanta", RegAccess::AllAccess, &h), RegOk);
    ASSERT_EQ(store->setValue(h, "Units", RegType::Sz, "Metric"), RegOk);
    QByteArray data;
    std::uint32_t type = 0;
    ASSERT_EQ(store->queryValue(h, "UNITS", &type, &data), RegOk);
    EXPECT_EQ(data, "Metric");
    EXPECT_EQ(store->closeKey(h), RegOk);
}
