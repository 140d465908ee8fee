/*
 * Halvane script runtime (first deferred script of the page shell): marks the moment the page shell's
 * scripts start, so start-up can be measured against it. The client itself lives in the entry bundle.
 */
(function () {
  'use strict';
  try {
    performance.mark('halvane:runtime');
  } catch (error) {
    /* performance marks are optional */
  }
})();
