"""The MQTT bridge: the engine (:mod:`.engine`, the loop that feeds the MQTT output,
:mod:`korvel.outputs.mqtt`), its link to the broker (:mod:`.broker_link`,
over Korvel's own MQTT session), the broker's settings and the bridge's error (:mod:`.settings`),
topics and payloads (:mod:`.messages`), Home Assistant's discovery configs (:mod:`.discovery`)
and the split of nodes over gateways (:mod:`.shard`).
Nothing here knows the command line."""
