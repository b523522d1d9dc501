// The helper module; its helpers are added concern by concern.
