/* Script runtime: installed before the host bridge and the entry bundle. */
