/* Host bridge library: filled in by the client foundation. */
