// Probes for ONVIF devices with the npm onvif client's WS-Discovery and prints one line per
// device found: "device <endpoint address> <XAddrs>", then "done <count>". Answers the client
// cannot read are printed as "error <message>".
//
// node discover.js <milliseconds to listen>

'use strict';

const { Discovery } = require('onvif');

const timeout = Number(process.argv[2] || 3000);

Discovery.on('error', (err) => {
	console.log(`error ${err && err.message ? err.message : err}`);
});

Discovery.probe({ timeout, resolve: false }, (err, found) => {
	for (const data of found || []) {
		const match = data.probeMatches.probeMatch;
		console.log(`device ${match.endpointReference.address} ${match.XAddrs}`);
	}
	console.log(`done ${(found || []).length}`);
});
