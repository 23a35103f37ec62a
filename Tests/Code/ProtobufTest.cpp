#include <google/protobuf/repeated_field.h>
#include <gtest/gtest.h>

#include <cstdint>

// The one protocol-buffers instantiation game code relies on exists in the shell's process.
TEST(ProtobufTest, RepeatedFieldOfInt32IsCreatedAndDropped) {
    auto* field = new google::protobuf::RepeatedField<std::int32_t>();
    field->Add(7);
    field->Add(-3);
    EXPECT_EQ(field->size(), 2);
    EXPECT_EQ(field->Get(1), -3);
    delete field;
}
