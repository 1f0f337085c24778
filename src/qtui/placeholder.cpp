namespace qtui {}
