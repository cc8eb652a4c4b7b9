// The product's power schemes.
#pragma once

class PowerPlanOptimization {
 public:
  // When one of the product's schemes is active: Balanced becomes active and the
  // product's schemes go. Never throws.
  static void RestoreDefaultPowerScheme();
};
