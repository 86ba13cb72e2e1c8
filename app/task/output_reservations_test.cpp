/*
 * Checks three things: a claim passes to its newest claimant, who alone can release it; KeepOnly
 * keeps the named result and lists a repeated claim once; and ClaimKeyOwners lets only the current
 * owner drop a key.
 */
#include "app/task/output_reservations.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace task {
namespace {

using Paths = std::vector<std::string>;

TEST(OutputReservations, AClaimPassesToItsNewestClaimantAndOnlyItReleasesIt) {
  OutputReservations reservations;
  reservations.Claim("/photos/a.webp", 1);
  reservations.Claim("/photos/b.webp", 1);
  reservations.Claim("/photos/a.webp", 2);
  EXPECT_EQ(reservations.OwnerOf("/photos/a.webp"), 2u);

  // a.webp passed to record 2, so releasing record 1 returns only b.webp and leaves a.webp with 2.
  EXPECT_EQ(reservations.KeepOnly(1, ""), Paths{"/photos/b.webp"});
  EXPECT_FALSE(reservations.HasClaims(1));
  EXPECT_EQ(reservations.OwnerOf("/photos/a.webp"), 2u);
  EXPECT_EQ(reservations.OwnerOf("/photos/b.webp"), 0u);
}

TEST(OutputReservations, KeepOnlyHoldsOnToTheKeptResult) {
  OutputReservations reservations;
  reservations.Claim("/photos/a.webp", 1);
  reservations.Claim("/out/a.jpg", 1);
  reservations.Claim("/out/a.jpg", 1);  // once, however often claimed

  EXPECT_EQ(reservations.KeepOnly(1, "/out/a.jpg"), Paths{"/photos/a.webp"});
  EXPECT_TRUE(reservations.HasClaims(1));
  EXPECT_EQ(reservations.OwnerOf("/out/a.jpg"), 1u);
  EXPECT_EQ(reservations.KeepOnly(1, ""), Paths{"/out/a.jpg"});
  EXPECT_FALSE(reservations.HasClaims(1));
}

TEST(ClaimKeyOwners, OnlyTheOwnerDropsItsKey) {
  ClaimKeyOwners owners;
  owners.Set("1:2/a.jpg", 1);
  owners.Set("1:2/a.jpg", 2);
  // Record 1 no longer owns the key after record 2's Set, so this Drop changes nothing.
  owners.Drop("1:2/a.jpg", 1);
  EXPECT_TRUE(owners.TakenByOther("1:2/a.jpg", 1));
  EXPECT_FALSE(owners.TakenByOther("1:2/a.jpg", 2));
  owners.Drop("1:2/a.jpg", 2);
  EXPECT_FALSE(owners.TakenByOther("1:2/a.jpg", 1));
}

}  // namespace
}  // namespace task
